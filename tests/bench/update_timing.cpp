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
// After each run the installed files are compared with the new version's: a run that installed
// other bytes ends the bench.
// Usage: update_timing <MiB> <rounds> <probe_app.exe> <floor> <program>...
// The new version is probe_app.exe padded to <MiB>, or the file UPDATE_TIMING_NEW_VERSION names.
// With UPDATE_TIMING_FOLDER=<files>:<KiB>[:sparse], the update is one of a whole application: the
// probe (probe_folder_v1.exe) names the folder App.1.0.0.0 beside it, holding <files> files of
// <KiB> KiB and its inventory, and the new version is a folder holding probe_folder_v2.exe
// (beside probe_folder_v1.exe) as App.exe beside App.2.0.0.0, where one file in ten has changed
// (and has another size); with "sparse", the new root holds only the changed files. The
// inventories are made from bin/layout/inventory.dll beside the probe. A program named
// "prepared:<program>" is given the new version prepared beforehand (by itself, with
// QUILLMERE_UPDATER_PREPARE=1, while the host runs); one named "file:<program>" updates a
// program of one file instead, probe_app.exe padded to the new App.exe's size.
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
#include "layout.h"
#include "sha256.h"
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

std::string readWhole(const std::wstring& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER size = {};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size)) return "(missing)";
  std::string content(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  for (size_t at = 0; at < content.size(); at += read) {
    if (!ReadFile(file.get(), content.data() + at, DWORD(std::min<size_t>(content.size() - at, 1 << 20)), &read, nullptr) ||
        read == 0) {
      return "(unreadable)";
    }
  }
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
        SetFileAttributesW((path + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);  // an update leaves them read-only
        DeleteFileW((path + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

// The bytes of file `index` of version `major` of a folder of `size`-byte files: every tenth
// differs from version to version, in its size too (the floor compares sizes).
std::string folderFile(int index, int major, size_t size) {
  const bool changes = index % 10 == 0;
  std::string content(size + (changes ? major : 0), char('a' + index % 26));
  if (changes) content[0] = char('0' + major);
  return content;
}

std::wstring folderFileName(int index) { return L"file" + std::to_wstring(index) + L".dat"; }

// A version folder `name` in `root`: its assembly manifest, the `files` files of `size` bytes of
// version `major` (with `sparse`, only the changed ones), and its inventory, listing them all.
void writeVersionFolder(const std::wstring& root, const std::wstring& name, int major, int files, size_t size,
                        const std::wstring& inventoryTemplate, bool sparse = false) {
  const std::wstring folder = root + L"\\" + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string version = std::to_string(major) + ".0.0.0";
  const std::string manifest =
      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><assemblyIdentity type=\"win32\" "
      "name=\"App." + version + "\" version=\"" + version + "\" processorArchitecture=\"amd64\"/></assembly>";
  std::string listed;
  const auto add = [&](const std::wstring& file, const std::string& content, bool written) {
    Sha256 hash;
    std::string digest;
    hash.start();
    hash.add(content.data(), DWORD(content.size()));
    hash.finish(digest);
    listed += inventoryLine(digest, content.size(), file);
    if (written) writeAll(folder + L"\\" + file, content);
  };
  add(name + L".manifest", manifest, true);
  for (int i = 0; i < files; ++i) add(folderFileName(i), folderFile(i, major, size), !sparse || i % 10 == 0);
  const std::wstring inventory = folder + L"\\inventory.dll";
  CopyFileW(inventoryTemplate.c_str(), inventory.c_str(), FALSE);
  const HANDLE update = BeginUpdateResourceW(inventory.c_str(), FALSE);
  if (update == nullptr ||
      !UpdateResourceW(update, MAKEINTRESOURCEW(10), L"INVENTORY", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       listed.data(), DWORD(listed.size())) ||
      !EndUpdateResourceW(update, FALSE)) {
    std::printf("cannot write the inventory %s\n", toUtf8(inventory).c_str());
    ExitProcess(2);
  }
}

// How each program is given the new version.
enum class Mode { Plain, Prepared, File };

constexpr int kMeasures = 4;
const char* const kMeasureNames[kMeasures] = {"start", "report", "whole", "removal"};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 6) return 1;
  const size_t size = size_t(_wtoi(argv[1])) << 20;
  const int rounds = _wtoi(argv[2]);
  wchar_t probePath[MAX_PATH];
  GetFullPathNameW(argv[3], MAX_PATH, probePath, nullptr);
  const std::wstring probe = probePath;
  const std::wstring bin = probe.substr(0, probe.find_last_of(L"\\/"));
  std::vector<std::wstring> programs;
  std::vector<Mode> modes;
  for (int i = 4; i < argc; ++i) {
    const std::wstring_view named = argv[i];
    const Mode mode = named.starts_with(L"prepared:") ? Mode::Prepared : named.starts_with(L"file:") ? Mode::File : Mode::Plain;
    modes.push_back(mode);
    programs.emplace_back(named.substr(mode == Mode::Plain ? 0 : named.find(L':') + 1));
  }

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + L"update-timing";
  CreateDirectoryW(folder.c_str(), nullptr);
  SetEnvironmentVariableW(L"PROBE_REPORT_DIR", folder.c_str());  // the new version reports here
  SetEnvironmentVariableW(L"PROBE_LINGER_MS", L"3000");           // and stays, as an application does
  const std::string image = readWhole(probe);
  std::string newVersion = image;
  newVersion.resize(std::max(size, image.size()), 'n');
  // A new version made beforehand (a signed one: padding after a signature would break it).
  wchar_t prepared[MAX_PATH];
  if (GetEnvironmentVariableW(L"UPDATE_TIMING_NEW_VERSION", prepared, MAX_PATH) - 1 < MAX_PATH - 1) {
    newVersion = readWhole(prepared);
  }

  int folderFiles = 0;
  size_t folderFileSize = 0;
  bool sparse = false;
  wchar_t folderShape[64];
  if (GetEnvironmentVariableW(L"UPDATE_TIMING_FOLDER", folderShape, 64) - 1 < 63) {
    folderFiles = _wtoi(folderShape);
    const wchar_t* kib = std::wcschr(folderShape, L':') + 1;
    folderFileSize = size_t(_wtoi(kib)) << 10;
    sparse = std::wcsstr(kib, L":sparse") != nullptr;
  }
  // A folder update: version 2 of the probe that names a folder; one of a file alone, compared
  // with it: probe_app.exe padded to that executable's size.
  const std::wstring inventoryTemplate = bin + L"\\layout\\inventory.dll";
  std::string folderVersion, fileImage, fileVersion;
  if (folderFiles > 0) {
    std::wstring v2 = probe;
    v2.replace(v2.rfind(L"v1"), 2, L"v2");
    folderVersion = readWhole(v2);
    fileImage = readWhole(bin + L"\\probe_app.exe");
    fileVersion = fileImage;
    fileVersion.resize(std::max(folderVersion.size(), fileImage.size()), 'n');
  }
  const std::wstring target = folder + L"\\App.exe", report = folder + L"\\App-report.txt";
  const std::wstring newRoot = folder + L"-new";  // beside the application's folder, as a download is
  // measures[p][m]: the values of measure m for program p, one per round; ratios likewise, to the floor.
  std::vector<std::vector<std::vector<double>>> measures(programs.size(), std::vector<std::vector<double>>(kMeasures));
  std::vector<std::vector<std::vector<double>>> ratios = measures;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::vector<double>> values(programs.size());
    for (size_t turn = 0; turn < programs.size(); ++turn) {
      const size_t p = round % 2 == 0 ? turn : programs.size() - 1 - turn;  // A B, then B A
      const bool folderUpdate = folderFiles > 0 && modes[p] != Mode::File;
      for (const wchar_t* name : {L"App.1.0.0.0", L"App.2.0.0.0", L"App.2.0.0.0.partial", L"App.exe.leftovers",
                                  L"App.exe.prepared", L"new.exe"}) {
        removeTree(folder + L"\\" + name);
        DeleteFileW((folder + L"\\" + name).c_str());
      }
      removeTree(newRoot);
      std::wstring newFile = folder + L"\\new.exe";
      std::string expected = newVersion;  // what the target must be afterwards
      if (folderUpdate) {
        writeAll(target, image);
        writeVersionFolder(folder, L"App.1.0.0.0", 1, folderFiles, folderFileSize, inventoryTemplate);
        newFile = newRoot;
        CreateDirectoryW(newFile.c_str(), nullptr);
        writeAll(newFile + L"\\App.exe", folderVersion);
        writeVersionFolder(newFile, L"App.2.0.0.0", 2, folderFiles, folderFileSize, inventoryTemplate, sparse);
        expected = folderVersion;
      } else if (folderFiles > 0) {
        writeAll(target, fileImage);
        writeAll(newFile, fileVersion);
        expected = fileVersion;
      } else {
        writeAll(target, image);
        writeAll(newFile, newVersion);
      }
      DeleteFileW(report.c_str());
      const std::wstring copy = folder + L"\\updater-" + std::to_wstring(round) + L"-" + std::to_wstring(p) + L".exe";
      CopyFileW(programs[p].c_str(), copy.c_str(), FALSE);

      // The host runs until the updater waits for it: a preparation runs meanwhile.
      ProcessHandle host = start(folderFiles > 0 ? target : probe, L"probe_app --exit-after -1");
      if (modes[p] == Mode::Prepared) {
        // While the application runs: the preparation, which leaves its copy of the updater.
        SetEnvironmentVariableW(L"QUILLMERE_UPDATER_PREPARE", L"1");
        const std::wstring preparer = copy + L".prepare.exe";
        CopyFileW(programs[p].c_str(), preparer.c_str(), FALSE);
        ProcessHandle preparation =
            start(preparer, buildCommandLine(preparer, {decimal(GetProcessId(host.get())), newFile, target}));
        SetEnvironmentVariableW(L"QUILLMERE_UPDATER_PREPARE", nullptr);
        WaitForSingleObject(preparation.get(), INFINITE);
        DWORD status = 1;
        GetExitCodeProcess(preparation.get(), &status);
        DeleteFileW(preparer.c_str());
        if (status != 0 || WaitForSingleObject(host.get(), 0) != WAIT_TIMEOUT) {
          std::printf("round %d of %s: the preparation failed, or outlasted the host\n", round, toUtf8(programs[p]).c_str());
          return 1;
        }
      }
      ProcessHandle updater = start(copy, buildCommandLine(copy, {decimal(GetProcessId(host.get())), newFile, target}));
      Sleep(300);  // the updater waits for the host by now
      TerminateProcess(host.get(), 0);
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
      // What the run installed: the new version, byte for byte.
      bool right = readWhole(target) == expected;
      for (int i = 0; folderUpdate && right && i < folderFiles; ++i) {
        right = readWhole(folder + L"\\App.2.0.0.0\\" + folderFileName(i)) == folderFile(i, 2, folderFileSize);
      }
      if (!right) {
        std::printf("round %d of %s: the run installed other bytes than the new version's\n", round,
                    toUtf8(programs[p]).c_str());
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
    std::printf("%s%s\n", modes[p] == Mode::Prepared ? "prepared: " : modes[p] == Mode::File ? "one file: " : "",
                toUtf8(programs[p]).c_str());
    for (int m = 0; m < kMeasures; ++m) {
      const Spread value = spreadOf(measures[p][m]), ratio = spreadOf(ratios[p][m]);
      std::printf("  %-8s %8.1f ms   ratio to the first %.2f (%.2f-%.2f)\n", kMeasureNames[m], value.median,
                  ratio.median, ratio.low, ratio.high);
    }
  }
  return 0;
}
