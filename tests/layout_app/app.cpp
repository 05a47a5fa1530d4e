// An application in the version-folder layout, for the tests of folder updates: App.exe imports
// core.dll, loads plug.dll by its bare name and plugins\extra.dll (which imports core.dll) by its
// full path, and reads data.txt, all from the folder of its version. It writes where each came
// from to %PROBE_REPORT_DIR%\App-report.txt, reports to the updater that it runs (after
// %PROBE_DELAY_MS% milliseconds), and ends with %LAYOUT_EXIT_CODE% (0 when unset) after
// %PROBE_LINGER_MS% milliseconds. With LAYOUT_WRITE_DATA set it first appends that text to the
// data.txt of its version folder, as an application that writes its data there would, and reports
// whether the system let it (write=done or write=refused). Built with LAYOUT_CRASH it crashes at
// its start.
#include <windows.h>

#include <string>

extern "C" __declspec(dllimport) const wchar_t* coreVersion();

namespace {

std::wstring moduleFile(HMODULE module) {
  wchar_t path[4096];
  return std::wstring(path, GetModuleFileNameW(module, path, 4096));
}

std::wstring variable(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length < 1024 ? std::wstring(value, length) : std::wstring();
}

std::string utf8(const std::wstring& text) {
  std::string result(text.size() * 3 + 1, '\0');
  result.resize(static_cast<size_t>(
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), result.data(),
                          static_cast<int>(result.size()), nullptr, nullptr)));
  return result;
}

// The version a DLL reports through its export `name`, and the file it was loaded from.
std::wstring describe(HMODULE module, const char* name) {
  if (module == nullptr) return L"missing";
  const auto version = reinterpret_cast<const wchar_t* (*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return std::wstring(version != nullptr ? version() : L"?") + L" " + moduleFile(module);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef LAYOUT_CRASH
  *static_cast<volatile int*>(nullptr) = 1;
#endif
  const std::wstring core = moduleFile(GetModuleHandleW(L"core.dll"));
  const std::wstring folder = core.substr(0, core.find_last_of(L'\\'));
  std::wstring report = L"app=" + std::wstring(coreVersion()) + L"\n";
  report += L"core=" + describe(GetModuleHandleW(L"core.dll"), "coreVersion") + L"\n";
  report += L"plug=" + describe(LoadLibraryW(L"plug.dll"), "plugVersion") + L"\n";
  report += L"extra=" + describe(LoadLibraryW((folder + L"\\plugins\\extra.dll").c_str()), "extraVersion") + L"\n";
  const std::wstring append = variable(L"LAYOUT_WRITE_DATA");
  if (!append.empty()) {
    const HANDLE file = CreateFileW((folder + L"\\data.txt").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    const std::string bytes = utf8(append);
    DWORD written = 0;
    const bool done = file != INVALID_HANDLE_VALUE &&
                      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    report += done ? L"write=done\n" : L"write=refused\n";
  }
  char data[256] = {};
  DWORD read = 0;
  const HANDLE file = CreateFileW((folder + L"\\data.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    ReadFile(file, data, sizeof(data) - 1, &read, nullptr);
    CloseHandle(file);
  }
  const std::string bytes = utf8(report) + "data=" + std::string(data, read) + "\n";
  const std::wstring reportFolder = variable(L"PROBE_REPORT_DIR");
  if (!reportFolder.empty()) {
    const HANDLE out = CreateFileW((reportFolder + L"\\App-report.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(out);
  }
  const std::wstring delay = variable(L"PROBE_DELAY_MS");
  if (!delay.empty()) Sleep(static_cast<DWORD>(_wtoi(delay.c_str())));
  const std::wstring exitCode = variable(L"LAYOUT_EXIT_CODE");
  const std::wstring event = variable(L"QUILLMERE_UPDATER_RUNNING_EVENT");
  if (!event.empty() && exitCode.empty()) {
    const HANDLE running = OpenEventW(EVENT_MODIFY_STATE, FALSE, event.c_str());
    if (running != nullptr) {
      SetEvent(running);
      CloseHandle(running);
    }
  }
  const std::wstring linger = variable(L"PROBE_LINGER_MS");
  if (!linger.empty()) Sleep(static_cast<DWORD>(_wtoi(linger.c_str())));
  return _wtoi(exitCode.c_str());
}
