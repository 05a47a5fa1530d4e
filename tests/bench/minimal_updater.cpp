// The least a program can do for an update the way updater.exe does it, to time the updater
// against: wait for the host, pause, stage the new file beside the target in 32 KiB chunks and
// flush it, keep the old file as a second name, replace the target in one step, start the new
// version with an event to report through, wait for that report (or its end, 10 s at most),
// remove the backup and the download, and have a hidden cmd delete this program's file. No log,
// no checks, no put-back.
// Usage: minimal_updater <pid> <new_exe_path> <target_exe_path>
#include <windows.h>

#include <cstdlib>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc < 4) return 1;
  const std::wstring newFile = __wargv[2], target = __wargv[3];
  const std::wstring staging = target + L".partial", backup = target + L".bak";
  if (HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(__wargv[1])))) {
    WaitForSingleObject(host, 30000);
    CloseHandle(host);
  }
  Sleep(500);

  HANDLE from = CreateFileW(newFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE to = CreateFileW(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  static char chunk[32768];
  DWORD read = 0, written = 0;
  while (ReadFile(from, chunk, sizeof(chunk), &read, nullptr) && read > 0) WriteFile(to, chunk, read, &written, nullptr);
  FlushFileBuffers(to);
  CloseHandle(to);
  CloseHandle(from);
  DeleteFileW(backup.c_str());
  CreateHardLinkW(backup.c_str(), target.c_str(), nullptr);
  MoveFileExW(staging.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);

  const wchar_t* eventName = L"Local\\minimal-updater-running";
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, eventName);
  SetEnvironmentVariableW(L"QUILLMERE_UPDATER_RUNNING_EVENT", eventName);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring commandLine = L"\"" + target + L"\"";
  const std::wstring folder = target.substr(0, target.find_last_of(L'\\'));
  if (!CreateProcessW(target.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      folder.c_str(), &startup, &process)) {
    return 1;
  }
  CloseHandle(process.hThread);
  const HANDLE waited[] = {running, process.hProcess};
  WaitForMultipleObjects(2, waited, FALSE, 10000);
  DeleteFileW(backup.c_str());
  DeleteFileW(newFile.c_str());

  wchar_t self[MAX_PATH], system[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring removal = L"cmd /d /s /c \"\"" + std::wstring(system) + L"\\ping.exe\" -n 2 127.0.0.1 > nul & del /f /q \"" +
                         self + L"\"\"";
  STARTUPINFOW hidden = {};
  hidden.cb = sizeof(hidden);
  hidden.dwFlags = STARTF_USESHOWWINDOW;
  hidden.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION interpreter = {};
  if (CreateProcessW((std::wstring(system) + L"\\cmd.exe").c_str(), removal.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     system, &hidden, &interpreter)) {
    CloseHandle(interpreter.hThread);
    CloseHandle(interpreter.hProcess);
  }
  CloseHandle(process.hProcess);
  CloseHandle(running);
  return 0;
}
