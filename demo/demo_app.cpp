// A host application that updates itself with updater.exe.
//
// Version 1, started as `App.exe <path of the new App.exe>`, starts updater.exe (found
// beside itself) and exits at once. Version 2 writes "version 2 running" to version.txt
// beside itself.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::wstring ownPath() {
  std::wstring path(1024, L'\0');
  DWORD length;
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  path.resize(length);
  return path;
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// A file's path never holds a double quote nor ends in a backslash, so enclosing it in
// quotes is all the quoting it needs, spaces or not.
std::wstring quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Starts updater.exe to replace this program with `newVersion`, and does not wait for it:
// the updater waits for this process to exit before it touches the file.
bool startUpdater(const std::wstring& newVersion) {
  const std::wstring self = ownPath();
  const std::wstring updater = folderOf(self) + L"\\updater.exe";
  std::wstring commandLine = quoted(updater) + L" " + std::to_wstring(GetCurrentProcessId()) + L" " +
                             quoted(newVersion) + L" " + quoted(self);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Where the host runs inside a job that ends its processes when the host ends (some
  // launchers and installers do that), the updater must break away or it dies with the host.
  // A job that forbids breaking away refuses the flag, so try once more without it.
  for (DWORD flags : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
    if (CreateProcessW(updater.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      CloseHandle(process.hProcess);
      return true;
    }
  }
  return false;
}

void announceVersion2() {
  const std::wstring path = folderOf(ownPath()) + L"\\version.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const char text[] = "version 2 running\n";
  DWORD written;
  WriteFile(file, text, sizeof(text) - 1, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (DEMO_VERSION == 2) {
    announceVersion2();
    return 0;
  }
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  const bool started = arguments != nullptr && count == 2 && startUpdater(arguments[1]);
  LocalFree(arguments);
  return started ? 0 : 1;  // exit now: the updater is waiting for this process to end
}
