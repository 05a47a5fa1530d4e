// Writes where its DLL came from and what the kit says its version folder is, to the file named
// by its first argument.
#include <windows.h>

#include <string>

#include "updater/host.h"

extern "C" __declspec(dllimport) const wchar_t* greeting();

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  wchar_t path[1024];
  const DWORD length = GetModuleFileNameW(GetModuleHandleW(L"libgreet.dll"), path, 1024);
  const std::wstring report = std::wstring(greeting()) + L"\n" + std::wstring(path, length) + L"\n" +
                              updater::versionFolder() + L"\n";
  const HANDLE file = CreateFileW(commandLine, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, report.data(), static_cast<DWORD>(report.size() * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(file);
  return 0;
}
