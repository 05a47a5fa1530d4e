// rand_s is declared only on request.
#define _CRT_RAND_S

#include <cstdlib>

#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W where kernel32 has it (newer systems), GetTempPathW otherwise.
GetTempPathFunction tempPathFunction() {
  // The static is set on the first call only, so kernel32 is asked once and each later call
  // returns the same pointer.
  static const GetTempPathFunction function = [] {
    const auto newer = reinterpret_cast<GetTempPathFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    return newer != nullptr ? newer : &GetTempPathW;
  }();
  return function;
}

}  // namespace

std::wstring fullPath(std::wstring_view path) {
  const std::wstring input(path);
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = GetFullPathNameW(input.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // A result larger than the buffer is the size needed with the terminating null, while a success
  // returns the length without it. A path of 300 characters first gives 301, then 300 once the
  // buffer has grown.
  if (length > full.size()) {
    full.resize(length);
    length = GetFullPathNameW(input.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  // There is no third try: a second result that still does not fit counts as a failure, like 0.
  if (length == 0 || length > full.size()) return input;
  full.resize(length);
  return full;
}

std::wstring ownExecutablePath() {
  std::wstring path(1024, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A cut-short path returns the buffer's full size, so only a smaller length proves that the
    // whole path is there: 1024 units hold at most 1023 characters.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() + 1024);  // the path filled the buffer, so it may be cut short
  }
}

std::uint64_t processCreationTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::wstring temporaryDirectory() {
  const GetTempPathFunction getTempPath = tempPathFunction();
  std::wstring directory(MAX_PATH, L'\0');
  DWORD length = getTempPath(static_cast<DWORD>(directory.size()), directory.data());
  if (length > directory.size()) {
    directory.resize(length);
    length = getTempPath(static_cast<DWORD>(directory.size()), directory.data());
  }
  if (length == 0 || length > directory.size()) return {};
  directory.resize(length);
  return trimTemporaryDirectory(std::move(directory));
}

std::wstring trimTemporaryDirectory(std::wstring directory) {
  // "C:\" keeps its backslash because "C:" alone means the current directory on that drive;
  // "C:\Temp\" becomes "C:\Temp".
  const bool driveRoot = directory.size() == 3 && directory[1] == L':';
  if (!driveRoot && !directory.empty() && directory.back() == L'\\') directory.pop_back();
  return directory;
}

bool appendRandomHex(std::wstring& text) {
  unsigned int random[4];
  for (unsigned int& part : random) {
    // All four parts are drawn before anything is appended, so a failure leaves the text as it
    // was.
    if (rand_s(&part) != 0) return false;
  }
  // Each pair of 32-bit parts makes one 64-bit value, written as 16 digits with its leading zeros,
  // so the length added is the same every time.
  appendHex(text, (static_cast<std::uint64_t>(random[0]) << 32) | random[1]);
  appendHex(text, (static_cast<std::uint64_t>(random[2]) << 32) | random[3]);
  return true;
}

HMODULE loadSystemLibrary(const wchar_t* name) {
  HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A Windows 7 without the search flags refuses them: the file by its full path there.
  if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    library = LoadLibraryExW((systemFolder() + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return library;
}

std::wstring systemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

}  // namespace updater::internal
