// Times whole updates of probe_app, alternating between the programs named, under the same
// conditions: for each, the time from the host's exit to the new version's first instruction,
// less the 500 ms pause, and the time from the host's exit until the program itself has exited.
// Usage: update_timing <MiB> <runs> <probe_app.exe> <program>...
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "handles.h"
#include "text.h"

namespace {

std::uint64_t asCount(const FILETIME& time) { return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

std::string readAll(const std::wstring& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  std::string content(1 << 16, '\0');
  DWORD read = 0;
  if (!file.valid() || !ReadFile(file.get(), content.data(), DWORD(content.size()), &read, nullptr)) return {};
  content.resize(read);
  return content;
}

void writeAll(const std::wstring& path, const std::string& content) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  WriteFile(file.get(), content.data(), DWORD(content.size()), &written, nullptr);
}

ProcessHandle start(const std::wstring& program, std::wstring commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION created = {};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &created)) {
    std::printf("cannot start %s: %lu\n", toUtf8(program).c_str(), GetLastError());
    ExitProcess(2);
  }
  CloseHandle(created.hThread);
  return ProcessHandle(created.hProcess);
}

std::uint64_t exitTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return asCount(exited);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 1;
  const size_t size = size_t(_wtoi(argv[1])) << 20;
  const int runs = _wtoi(argv[2]);
  const std::wstring probe = argv[3];
  const std::vector<std::wstring> programs(argv + 4, argv + argc);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"update-timing";
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"PROBE_REPORT_DIR", folder.c_str());  // the new version reports here
  std::string program = [&] {
    FileHandle file(CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::string content(GetFileSize(file.get(), nullptr), '\0');
    DWORD read = 0;
    ReadFile(file.get(), content.data(), DWORD(content.size()), &read, nullptr);
    return content;
  }();
  std::string newVersion = program;
  newVersion.resize(std::max(size, program.size()), 'n');

  const std::wstring target = folder + L"\\App.exe", newFile = folder + L"\\new.exe", report = folder + L"\\App-report.txt";
  std::vector<std::vector<double>> startDelays(programs.size()), runTimes(programs.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t p = 0; p < programs.size(); ++p) {
      writeAll(target, program);
      writeAll(newFile, newVersion);
      DeleteFileW(report.c_str());
      const std::wstring copy = folder + L"\\updater-" + std::to_wstring(run) + L"-" + std::to_wstring(p) + L".exe";
      CopyFileW(programs[p].c_str(), copy.c_str(), FALSE);

      ProcessHandle host = start(probe, L"probe_app --exit-after 300");
      ProcessHandle updater = start(copy, buildCommandLine(copy, {decimal(GetProcessId(host.get())), newFile, target}));
      WaitForSingleObject(host.get(), INFINITE);
      WaitForSingleObject(updater.get(), INFINITE);
      const ULONGLONG deadline = GetTickCount64() + 10000;
      std::string text;
      while ((text = readAll(report)).find("startflags=") == std::string::npos && GetTickCount64() < deadline) Sleep(5);
      const size_t at = text.find("entered=");
      if (at == std::string::npos) {
        std::printf("run %d of %s: the new version did not report\n", run, toUtf8(programs[p]).c_str());
        return 1;
      }
      const std::uint64_t entered = std::stoull(text.substr(at + 8));
      const std::uint64_t hostExit = exitTime(host.get());
      startDelays[p].push_back((double(entered) - double(hostExit)) / 1e4 - 500);
      runTimes[p].push_back((double(exitTime(updater.get())) - double(hostExit)) / 1e4);
      Sleep(1500);  // the self-removal's interpreter ends meanwhile
      DeleteFileW(copy.c_str());
    }
  }
  for (size_t p = 0; p < programs.size(); ++p) {
    const double delay = median(startDelays[p]), whole = median(runTimes[p]);
    std::printf("%-40s start beyond the pause %7.1f ms (x%.2f)   host exit to its own exit %7.1f ms (x%.2f)\n",
                toUtf8(programs[p]).c_str(), delay, delay / median(startDelays[0]), whole, whole / median(runTimes[0]));
  }
  return 0;
}
