// What the system says about this process and its places: shared by the program and the kit.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace updater::internal {

// The full path of the running program's own file; "" when the system cannot say.
std::wstring ownExecutablePath();

// The full path the system makes of a path; the path itself when that fails.
std::wstring fullPath(std::wstring_view path);

// A process's creation time as a FILETIME count; 0 when it cannot be read.
std::uint64_t processCreationTime(HANDLE process);

// Appends 32 hexadecimal digits: 128 bits from the system's random number generator, through
// rand_s, the C runtime's face of it. False when it gives none.
bool appendRandomHex(std::wstring& text);

// The user's temporary directory without its trailing backslash (a drive root keeps it), or ""
// when the system reports none: GetTempPath2W's where kernel32 has it (for a program running as
// SYSTEM it is not the folder every user shares), GetTempPathW's otherwise.
std::wstring temporaryDirectory();

// A trailing backslash removed, except from a three-character drive root such as C:\.
std::wstring trimTemporaryDirectory(std::wstring directory);

// The system folder (C:\Windows\System32), where the interpreter and ping are taken from.
std::wstring systemFolder();

// Loads a DLL of the system's (wintrust, crypt32, bcrypt) from the system folder alone: the
// program may run from a folder where others can put a DLL of the same name. Null on failure,
// with the system's error. It stays loaded until the process exits.
HMODULE loadSystemLibrary(const wchar_t* name);

// Sets `function` to the function `name` of `library`, as its type; null where it has none.
template <typename Function>
void lookUp(HMODULE library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

}  // namespace updater::internal
