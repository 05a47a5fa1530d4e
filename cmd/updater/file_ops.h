// File operations on the paths the updater was given. Error texts show each path as the
// caller passed it; the system may be handed a longer form of it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// The form of a path to hand to the system. Long-path-aware systems (Windows 10 build 15063
// and later) take any path as it is; older ones need the extended-length prefix on long paths.
std::wstring systemPath(std::wstring_view path);

// Moves a file, replacing what is at the destination; never copies across volumes.
Error moveFile(std::wstring_view from, std::wstring_view to);

// Deletes a file or an empty folder. A read-only file loses that attribute and is deleted.
Error removePath(std::wstring_view path);

// True when the path names an existing file that is not a folder.
bool isExistingFile(std::wstring_view path);

// True when both paths name the same existing file (the same volume and file index).
bool isSameFile(std::wstring_view a, std::wstring_view b);

// The full path the system makes of a path; the path itself when that fails.
std::wstring fullPath(std::wstring_view path);

// True when both paths have the same full path, ignoring case.
bool isSameFullPath(std::wstring_view a, std::wstring_view b);
