// The least a program can do for an update, to time updater.exe against: wait for the host,
// pause, move the target aside, copy the new file into its place in 32 KiB chunks, flush, start
// it. No log, no checks, no clean-up.
// Usage: minimal_updater <pid> <new_exe_path> <target_exe_path>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count < 4) return 1;
  const std::wstring target = arguments[3];
  if (HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(arguments[1])))) {
    WaitForSingleObject(host, 30000);
    CloseHandle(host);
  }
  Sleep(500);
  MoveFileExW(target.c_str(), (target + L".bak").c_str(), MOVEFILE_REPLACE_EXISTING);
  HANDLE from = CreateFileW(arguments[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE to = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  static char chunk[32768];
  DWORD read = 0, written = 0;
  while (ReadFile(from, chunk, sizeof(chunk), &read, nullptr) && read > 0) WriteFile(to, chunk, read, &written, nullptr);
  FlushFileBuffers(to);
  CloseHandle(to);
  CloseHandle(from);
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
  CloseHandle(process.hProcess);
  return 0;
}
