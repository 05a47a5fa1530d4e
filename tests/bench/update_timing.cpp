// Times whole updates of probe_app under each program named, the first being the floor the
// others are measured against. The host exits at once, as an application using the kit does,
// and the new version reports that it runs and stays, as an application does. Each round runs
// every program once, in turns whose order alternates (A B, then B A), and the ratio to the
// floor is taken within the round; the median of those ratios is printed with their spread.
//   start     host exit -> the new version's first instruction, less the 500 ms pause
//   report    the new version's report that it runs (its start, where it was given no event to
//             report through) -> the program's exit
//   whole     host exit -> the program's exit
//   removal   the program's exit -> its file is gone
// Usage: update_timing <MiB> <rounds> <probe_app.exe> <floor> <program>...
// The new version is probe_app.exe padded to <MiB>, or the file UPDATE_TIMING_NEW_VERSION names.
// With UPDATE_TIMING_FOLDER=<files>:<KiB>, the update is one of a whole application: the probe
// (probe_folder_v1.exe) names the folder App.1.0.0.0 beside it, holding <files> files of <KiB>
// KiB, and the new version is a folder holding probe_folder_v2.exe (beside probe_folder_v1.exe)
// as App.exe beside App.2.0.0.0, where one file in ten has changed; the host is the installed
// App.exe itself.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "command_line.h"
#include "handles.h"
#include "text.h"

using namespace updater::internal;

namespace {

std::uint64_t asCount(const FILETIME& time) { return (std::uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

std::uint64_t now() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return asCount(time);
}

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

std::uint64_t reportValue(const std::string& report, const char* key) {
  const size_t at = report.find(std::string("\n") + key + "=");
  return at == std::string::npos ? 0 : std::stoull(report.substr(at + std::strlen(key) + 2));
}

double milliseconds(std::uint64_t from, std::uint64_t to) { return (double(to) - double(from)) / 1e4; }

struct Spread {
  double median, low, high;
};

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path + L"\\" + name);
      } else {
        DeleteFileW((path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// A version folder `name` in `root`: its assembly manifest and `files` files of `size` bytes, of
// which every tenth differs from version to version.
void writeVersionFolder(const std::wstring& root, const std::wstring& name, int major, int files, size_t size) {
  const std::wstring folder = root + L"\\" + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string version = std::to_string(major) + ".0.0.0";
  writeAll(folder + L"\\" + name + L".manifest",
           "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><assemblyIdentity type=\"win32\" "
           "name=\"App." + version + "\" version=\"" + version + "\" processorArchitecture=\"amd64\"/></assembly>");
  for (int i = 0; i < files; ++i) {
    std::string content(size, char('a' + i % 26));
    if (i % 10 == 0) content[0] = char('0' + major);
    writeAll(folder + L"\\file" + std::to_wstring(i) + L".dat", content);
  }
}

constexpr int kMeasures = 4;
const char* const kMeasureNames[kMeasures] = {"start", "report", "whole", "removal"};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 1;
  const size_t size = size_t(_wtoi(argv[1])) << 20;
  const int rounds = _wtoi(argv[2]);
  const std::wstring probe = argv[3];
  const std::vector<std::wstring> programs(argv + 4, argv + argc);

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"update-timing";
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"PROBE_REPORT_DIR", folder.c_str());  // the new version reports here
  SetEnvironmentVariableW(L"PROBE_LINGER_MS", L"3000");           // and stays, as an application does
  std::string image;
  {
    FileHandle file(CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    image.resize(GetFileSize(file.get(), nullptr));
    DWORD read = 0;
    ReadFile(file.get(), image.data(), DWORD(image.size()), &read, nullptr);
  }
  std::string newVersion = image;
  newVersion.resize(std::max(size, image.size()), 'n');
  // A new version made beforehand (a signed one: padding after a signature would break it).
  wchar_t prepared[MAX_PATH];
  if (GetEnvironmentVariableW(L"UPDATE_TIMING_NEW_VERSION", prepared, MAX_PATH) - 1 < MAX_PATH - 1) {
    FileHandle file(CreateFileW(prepared, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    newVersion.resize(GetFileSize(file.get(), nullptr));
    DWORD read = 0;
    ReadFile(file.get(), newVersion.data(), DWORD(newVersion.size()), &read, nullptr);
  }

  int folderFiles = 0;
  size_t folderFileSize = 0;
  wchar_t folderShape[64];
  if (GetEnvironmentVariableW(L"UPDATE_TIMING_FOLDER", folderShape, 64) - 1 < 63) {
    folderFiles = _wtoi(folderShape);
    folderFileSize = size_t(_wtoi(std::wcschr(folderShape, L':') + 1)) << 10;
  }
  const std::wstring target = folder + L"\\App.exe", report = folder + L"\\App-report.txt";
  const std::wstring newFile = folderFiles > 0 ? folder + L"\\new" : folder + L"\\new.exe";
  // measures[p][m]: the values of measure m for program p, one per round; ratios likewise, to the floor.
  std::vector<std::vector<std::vector<double>>> measures(programs.size(), std::vector<std::vector<double>>(kMeasures));
  std::vector<std::vector<std::vector<double>>> ratios = measures;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::vector<double>> values(programs.size());
    for (size_t turn = 0; turn < programs.size(); ++turn) {
      const size_t p = round % 2 == 0 ? turn : programs.size() - 1 - turn;  // A B, then B A
      writeAll(target, image);
      if (folderFiles > 0) {
        for (const wchar_t* name : {L"new", L"App.1.0.0.0", L"App.2.0.0.0", L"App.1.0.0.0.partial", L"App.2.0.0.0.partial"}) {
          removeTree(folder + L"\\" + name);
        }
        writeVersionFolder(folder, L"App.1.0.0.0", 1, folderFiles, folderFileSize);
        CreateDirectoryW(newFile.c_str(), nullptr);
        writeAll(newFile + L"\\App.exe", newVersion);
        writeVersionFolder(newFile, L"App.2.0.0.0", 2, folderFiles, folderFileSize);
      } else {
        writeAll(newFile, newVersion);
      }
      DeleteFileW(report.c_str());
      const std::wstring copy = folder + L"\\updater-" + std::to_wstring(round) + L"-" + std::to_wstring(p) + L".exe";
      CopyFileW(programs[p].c_str(), copy.c_str(), FALSE);

      ProcessHandle host = start(folderFiles > 0 ? target : probe, L"probe_app --exit-after 0");
      ProcessHandle updater = start(copy, buildCommandLine(copy, {decimal(GetProcessId(host.get())), newFile, target}));
      WaitForSingleObject(host.get(), INFINITE);
      WaitForSingleObject(updater.get(), INFINITE);
      const std::uint64_t updaterExit = exitTime(updater.get());
      std::uint64_t removed = 0;
      for (const ULONGLONG deadline = GetTickCount64() + 10000; GetTickCount64() < deadline; Sleep(2)) {
        if (GetFileAttributesW(copy.c_str()) == INVALID_FILE_ATTRIBUTES) {
          removed = now();
          break;
        }
      }
      std::string text;
      for (const ULONGLONG deadline = GetTickCount64() + 10000; GetTickCount64() < deadline; Sleep(5)) {
        if ((text = readAll(report)).find("startflags=") != std::string::npos) break;
      }
      const std::uint64_t entered = reportValue("\n" + text, "entered");
      // A program that gives the new version no event to report through hears nothing: its
      // wait, if any, ends at the new version's start.
      std::uint64_t reported = reportValue(text, "reported");
      if (reported == 0) reported = entered;
      if (entered == 0 || removed == 0) {
        std::printf("round %d of %s: no report, or the file was not removed\n", round, toUtf8(programs[p]).c_str());
        return 1;
      }
      const std::uint64_t hostExit = exitTime(host.get());
      values[p] = {milliseconds(hostExit, entered) - 500, milliseconds(reported, updaterExit),
                   milliseconds(hostExit, updaterExit), milliseconds(updaterExit, removed)};
      Sleep(3500);  // the new version's stay and the interpreter end meanwhile
      DeleteFileW(copy.c_str());
    }
    for (size_t p = 0; p < programs.size(); ++p) {
      for (int m = 0; m < kMeasures; ++m) {
        measures[p][m].push_back(values[p][m]);
        ratios[p][m].push_back(values[p][m] / values[0][m]);
      }
    }
  }
  for (size_t p = 0; p < programs.size(); ++p) {
    std::printf("%s\n", toUtf8(programs[p]).c_str());
    for (int m = 0; m < kMeasures; ++m) {
      const Spread value = spreadOf(measures[p][m]), ratio = spreadOf(ratios[p][m]);
      std::printf("  %-8s %8.1f ms   ratio to the floor %.2f (%.2f-%.2f)\n", kMeasureNames[m], value.median,
                  ratio.median, ratio.low, ratio.high);
    }
  }
  return 0;
}
