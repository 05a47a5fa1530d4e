// Writes what each part of it is and where it came from to the file named by its command line:
// its own DLL, zlib, the plugin it loads from plugins\ (and its runtime DLLs), an asset, and the
// kit's version folder.
#include <windows.h>

#include <string>
#include <zlib.h>

#include "updater/host.h"

extern "C" __declspec(dllimport) const wchar_t* greeting();

namespace {

std::wstring moduleFile(HMODULE module) {
  wchar_t path[1024];
  return std::wstring(path, GetModuleFileNameW(module, path, 1024));
}

std::wstring readAsset(const std::wstring& path) {
  char text[256] = {};
  DWORD read = 0;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ReadFile(file, text, sizeof(text) - 1, &read, nullptr);
    CloseHandle(file);
  }
  return std::wstring(text, text + read);  // ASCII
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  const std::wstring folder = updater::versionFolder();
  const HMODULE plugin = LoadLibraryW((folder + L"\\plugins\\plugin.dll").c_str());
  const auto pluginText =
      plugin != nullptr ? reinterpret_cast<const wchar_t* (*)()>(reinterpret_cast<void*>(GetProcAddress(plugin, "plugin")))
                        : nullptr;
  const std::string zlib = zlibVersion();
  const std::wstring report =
      L"greet=" + std::wstring(greeting()) + L" " + moduleFile(GetModuleHandleW(L"libgreet.dll")) + L"\n" +
      L"zlib=" + std::wstring(zlib.begin(), zlib.end()) + L" " + moduleFile(GetModuleHandleW(L"zlib1.dll")) + L"\n" +
      L"plugin=" + (pluginText != nullptr ? std::wstring(pluginText()) + L" " + moduleFile(plugin) : L"missing") + L"\n" +
      L"libstdc++=" + moduleFile(GetModuleHandleW(L"libstdc++-6.dll")) + L"\n" +
      L"asset=" + readAsset(folder + L"\\assets\\readme.txt") +
      L"folder=" + folder + L"\n";
  const std::string bytes(report.begin(), report.end());  // the paths of the tests are ASCII
  const HANDLE file = CreateFileW(commandLine, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}
