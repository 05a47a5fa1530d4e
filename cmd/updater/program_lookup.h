// Finding the file a program name stands for, the way a command interpreter would,
// except that a program found relative to the current directory is never run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// What the search reads from the environment, passed in so that tests can set it.
struct ProgramSearch {
  std::wstring pathext;                // PATHEXT; "" when unset
  std::wstring path;                   // PATH
  bool skipCurrentDirectory = false;   // NoDefaultCurrentDirectoryInExePath exists
};

ProgramSearch programSearchFromEnvironment();

// PATHEXT lower-cased and split at ";", empty items skipped, each given a leading ".";
// .com .exe .bat .cmd when it is empty.
std::vector<std::wstring> executableExtensions(std::wstring_view pathext);

// PATH split at ";" outside double quotes, the quotes removed, empty entries skipped.
std::vector<std::wstring> splitPathList(std::wstring_view path);

// Resolves `program` to the file to run and stores it in `resolved`. Bare names are looked
// for in the current directory (unless skipped) and then along PATH; a relative path with a
// folder part is taken relative to `workingDirectory`. Failures read "exec: "..."": reason".
Error resolveProgram(std::wstring_view program, std::wstring_view workingDirectory, const ProgramSearch& search,
                     std::wstring& resolved);
