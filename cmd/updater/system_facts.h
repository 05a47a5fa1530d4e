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

}  // namespace updater::internal
