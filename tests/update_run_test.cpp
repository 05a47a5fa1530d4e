// Runs the real updater.exe, as a host application would, against files in a scratch folder.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cstdio>
#include <random>

#include "command_line.h"
#include "environment.h"
#include "error.h"
#include "file_ops.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string utf8(const std::wstring& text) { return toUtf8(text); }

bool isTimestampedLine(const std::string& line) {
  const char* shape = "[0000-00-00 00:00:00] ";
  if (line.size() < 22) return false;
  for (size_t i = 0; i < 22; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// The messages of log lines, after checking each line's time stamp.
Lines messages(const std::string& log) {
  Lines result;
  for (const std::string& line : splitLines(log)) {
    EXPECT_TRUE(isTimestampedLine(line)) << line;
    result.push_back(line.size() >= 22 ? line.substr(22) : line);
  }
  return result;
}

constexpr unsigned kNoMessageBoxes = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;

// The part of `mode` that a child of a process with that error mode starts with on this system.
unsigned errorModeAChildGets(unsigned mode) {
  ScratchFolder folder(L"errormode");
  const UINT saved = SetErrorMode(mode);
  StartedProcess child = startProcess(probeAppPath(), L"probe_app",
                                      {{{L"PROBE_REPORT_DIR", folder.path()}}, L"", L""});
  SetErrorMode(saved);
  waitForExit(child, 10s);
  return std::stoul(readReport(folder / L"probe_app-report.txt").at("errormode")) & mode;
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::wstring& folder : {temp, reports, cwd, tools, scratch / L"Program Files", appFolder}) {
      makeFolder(folder);
    }
    version1 = readFile(probe);
    ASSERT_FALSE(version1.empty());
    version2 = version1 + "version 2";  // data after the image does not stop it from running
    writeFile(target, version1);
    writeFile(newExe, version2);
  }

  // A fresh copy of updater.exe: a successful run deletes the copy it ran from.
  std::wstring freshUpdater(const std::wstring& folder = L"") {
    const std::wstring path = (folder.empty() ? tools : folder) + L"\\updater-" + std::to_wstring(++copies) + L".exe";
    copyExisting(buildFolder() + L"\\updater.exe", path);
    return path;
  }

  struct Result {
    DWORD exitCode = 0;
    std::string output;  // standard output
    std::string log;     // the log file in the run's temporary directory
  };

  Result run(const std::vector<std::wstring>& arguments, std::wstring updater = L"",
             std::map<std::wstring, std::wstring> environment = {}, const std::wstring& workingDirectory = L"") {
    StartedProcess process = startUpdater(arguments, updater, std::move(environment), workingDirectory);
    Result result;
    result.exitCode = waitForExit(process, 90s);
    result.output = readFile(scratch / L"output.txt");
    result.log = readFile(logFile);
    noteInternalStartFailure(result.log + result.output);
    return result;
  }

  // Starts an updater as a host application would and does not wait for it.
  StartedProcess startUpdater(const std::vector<std::wstring>& arguments, std::wstring updater = L"",
                              std::map<std::wstring, std::wstring> environment = {},
                              const std::wstring& workingDirectory = L"") {
    if (updater.empty()) updater = freshUpdater();
    environment.emplace(L"TMP", temp);
    environment.emplace(L"TEMP", temp);
    environment.emplace(L"PROBE_REPORT_DIR", reports);
    ProcessOptions options{environment, workingDirectory.empty() ? cwd : workingDirectory, scratch / L"output.txt"};
    return startProcess(updater, buildCommandLine(updater, arguments), options);
  }

  Result update(const std::wstring& pid = L"0") { return run({pid, newExe, target}); }

  Lines successMessages(const std::wstring& pid) const {
    return {utf8(L"更新器启动 - PID: " + pid + L", 新文件: " + newExe + L", 目标: " + target), "新版本已复制",
            "启动新版本...", "更新完成!"};
  }
  std::string started(const std::wstring& pid) const { return successMessages(pid)[0]; }

  // The lines of a run whose target could not be kept as the backup: nothing else is tried.
  Lines backupFailed(DWORD code) const {
    return {started(L"0"), utf8(L"备份旧版本失败: rename " + target + L" " + backup + L": " + systemMessage(code))};
  }

  // Whether a probe started by a run has written its report (at `path`) within `timeout`.
  static bool reportWritten(const std::wstring& path, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return readFile(path).find("startflags=") != std::string::npos; }, timeout);
  }

  std::map<std::string, std::string> newVersionReport() {
    reportWritten(newVersionReportFile, 10s);
    return readReport(newVersionReportFile);
  }

  // Waits until the new version that a run started has ended, so the target can be written again.
  void waitForNewVersionToEnd() {
    const auto report = newVersionReport();
    ASSERT_TRUE(report.count("pid"));
    ProcessHandle newVersion(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(report.at("pid"))));
    if (newVersion.valid()) WaitForSingleObject(newVersion.get(), 10000);
    DeleteFileW(newVersionReportFile.c_str());
  }

  ScratchFolder scratch{L"run"};
  const std::wstring temp = scratch / L"temp";
  const std::wstring logFile = temp + L"\\quillmere-updater.log";
  const std::wstring reports = scratch / L"reports";
  const std::wstring newVersionReportFile = reports + L"\\App-report.txt";  // written by the new version
  const std::wstring cwd = scratch / L"cwd";
  const std::wstring tools = scratch / L"tools";
  const std::wstring appFolder = scratch / L"Program Files\\Demo";
  const std::wstring target = appFolder + L"\\App.exe";
  const std::wstring backup = target + L".bak";
  const std::wstring staging = target + L".partial";
  const std::wstring newExe = scratch / L"new.exe";
  const std::wstring probe = probeAppPath();
  std::string version1, version2;
  int copies = 0;
};

TEST_F(UpdateRun, UsageErrorTouchesNothingAndWritesNoLog) {
  const std::vector<std::wstring> tooFew[] = {{}, {L"0"}, {L"0", newExe}};
  for (const auto& arguments : tooFew) {
    const std::wstring updater = freshUpdater();
    const Result result = run(arguments, updater);
    EXPECT_EQ(result.exitCode, 1u);
    EXPECT_EQ(result.output, "Usage: updater.exe <pid> <new_exe_path> <target_exe_path>\n");
    EXPECT_FALSE(fileExists(logFile));
    EXPECT_EQ(readFile(target), version1);
    EXPECT_EQ(readFile(newExe), version2);
    EXPECT_TRUE(fileExists(updater));
  }
}

TEST_F(UpdateRun, ReplacesTheTargetAndStartsTheNewVersionFromItsFolder) {
  const std::wstring updater = freshUpdater();
  const Result result = run({L"0", newExe, target}, updater, {{L"PROBE_LINGER_MS", L"4000"}});

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_EQ(readFile(target), version2);
  EXPECT_FALSE(fileExists(backup));
  EXPECT_FALSE(fileExists(staging));
  EXPECT_FALSE(fileExists(newExe));
  EXPECT_EQ(messages(result.log), successMessages(L"0"));
  EXPECT_EQ(result.output, result.log);  // the same lines, to standard output first

  const auto report = newVersionReport();
  EXPECT_EQ(report.at("commandline"), utf8(L"\"" + target + L"\""));  // quoted: the path has a space
  EXPECT_EQ(report.at("cwd"), utf8(appFolder));
  EXPECT_EQ(report.at("stdin"), "nul");
  EXPECT_EQ(report.at("stdout"), "nul");
  EXPECT_EQ(report.at("stderr"), "nul");
  const Lines handles = [&] {
    Lines values;
    std::string text = report.at("handles") + ",";
    for (size_t start = 0, comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
      values.push_back(text.substr(start, comma - start));
    }
    return values;
  }();
  ASSERT_EQ(handles.size(), 3u);
  EXPECT_NE(handles[1], handles[2]);  // output and error are separate opens
  EXPECT_EQ(report.at("startflags"), std::to_string(STARTF_USESTDHANDLES));  // shown normally
  // The root of a process group of its own, so Ctrl+C ignored, and console control events sent
  // to the updater's group miss it.
  EXPECT_EQ(std::stoul(report.at("consoleflags")) & 1, 1u);

  // The new version outlives the updater, and the updater's own file goes about a second later.
  ProcessHandle newVersion(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(report.at("pid"))));
  ASSERT_TRUE(newVersion.valid());
  EXPECT_TRUE(isRunning(newVersion.get()));
  EXPECT_TRUE(waitUntil([&] { return !fileExists(updater); }, 5s));
  EXPECT_EQ(WaitForSingleObject(newVersion.get(), 10000), WAIT_OBJECT_0);
}

TEST_F(UpdateRun, NewVersionShowsNoMessageBoxes) {
  if (errorModeAChildGets(kNoMessageBoxes) != kNoMessageBoxes) {
    GTEST_SKIP() << "this system (Wine 8) hands a new process no error mode, so the updater's cannot reach the "
                    "new version; the Windows workflow runs this test";
  }
  const Result result = update();
  ASSERT_EQ(result.exitCode, 0u) << result.log;
  // The updater's error mode, which the new version inherits: it can only have come from there.
  EXPECT_EQ(std::stoul(newVersionReport().at("errormode")) & kNoMessageBoxes, kNoMessageBoxes);
}

TEST_F(UpdateRun, IdentifiersThatNameNoProcessAreNotWaitedFor) {
  struct Case {
    std::wstring pid;
    std::vector<std::wstring> extraArguments;
    bool staleBackup;
    bool readOnlyFiles;  // the target (and so its backup) and the new file
  };
  const Case cases[] = {
      {L"0", {}, false, false},
      {L"-5", {}, true, false},  // a backup left by an earlier run is replaced, then removed
      {L"abc", {L"extra", L"arguments"}, false, true},  // read-only leftovers are still removed
      {L"", {}, false, false},
      {L"99999999999999999999", {}, false, false},  // too large for 64 bits
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    if (c.staleBackup) writeFile(backup, "stale");
    if (c.readOnlyFiles) {
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
      SetFileAttributesW(newExe.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    DeleteFileW(logFile.c_str());

    std::vector<std::wstring> arguments = {c.pid, newExe, target};
    arguments.insert(arguments.end(), c.extraArguments.begin(), c.extraArguments.end());
    const Result result = run(arguments);

    EXPECT_EQ(result.exitCode, 0u) << utf8(c.pid) << "\n" << result.log;
    EXPECT_EQ(messages(result.log), successMessages(c.pid));
    EXPECT_EQ(readFile(target), version2);
    EXPECT_FALSE(fileExists(backup));
    EXPECT_FALSE(fileExists(newExe));
    waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRun, LockedTargetStaysAsItWas) {
  // A process that holds the target open without delete sharing blocks its move, for longer
  // than the run tries again.
  FileHandle lock(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(lock.valid());
  const std::wstring updater = freshUpdater();
  const Result result = run({L"0", newExe, target}, updater);
  lock.reset();

  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(messages(result.log), backupFailed(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(readFile(target), version1);
  EXPECT_FALSE(fileExists(backup));
  EXPECT_FALSE(fileExists(staging));  // the staged copy goes with the failed run
  EXPECT_EQ(readFile(newExe), version2);
  Sleep(2000);  // a failed run never removes the updater
  EXPECT_TRUE(fileExists(updater));
}

TEST_F(UpdateRun, MissingTargetCopiesNothing) {
  DeleteFileW(target.c_str());
  const Result result = update();

  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(messages(result.log), backupFailed(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fileExists(target));
  EXPECT_FALSE(fileExists(staging));
  EXPECT_EQ(readFile(newExe), version2);
}

TEST_F(UpdateRun, FailedStagingCopyLeavesTheTargetUntouched) {
  const std::wstring folder = scratch / L"folder.exe";
  makeFolder(folder);
  const std::wstring missing = scratch / L"missing.exe";
  struct Case {
    std::wstring newPath;
    std::wstring expectedErrorStart;
    bool backupPathBlocked;  // a folder there, which the run must leave as it is
  };
  const Case cases[] = {
      {missing, L"open " + missing + L": " + systemMessage(ERROR_FILE_NOT_FOUND), false},
      // A folder is a new version's folder: the executable in it is read.
      {folder, L"open " + folder + L"\\App.exe: " + systemMessage(ERROR_FILE_NOT_FOUND), false},
      {L"NUL", L"open NUL: " + systemMessage(ERROR_NOT_SUPPORTED), true},  // no disk file: nothing is read
      // A volume or a whole disk: as root these open, and would read raw sectors.
      {L"\\\\.\\Z:", L"open \\\\.\\Z:: " + systemMessage(ERROR_NOT_SUPPORTED), false},
      {L"\\\\.\\PhysicalDrive0", L"open \\\\.\\PhysicalDrive0: " + systemMessage(ERROR_NOT_SUPPORTED), false},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    if (c.backupPathBlocked) makeFolder(backup);
    DeleteFileW(logFile.c_str());
    const Result result = run({L"0", c.newPath, target});

    EXPECT_EQ(result.exitCode, 1u);
    const Lines lines = messages(result.log);
    ASSERT_EQ(lines.size(), 2u) << result.log;
    EXPECT_EQ(lines[0], utf8(L"更新器启动 - PID: 0, 新文件: " + c.newPath + L", 目标: " + target));
    const std::string prefix = utf8(L"复制新版本失败: " + c.expectedErrorStart);
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_TRUE(lines[1].ends_with(utf8(L", 尝试恢复备份"))) << lines[1];
    EXPECT_EQ(readFile(target), version1);
    EXPECT_FALSE(fileExists(staging));
    if (c.backupPathBlocked) {
      EXPECT_TRUE(GetFileAttributesW(backup.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
      RemoveDirectoryW(backup.c_str());
    }
    EXPECT_FALSE(fileExists(backup));
  }
  EXPECT_FALSE(fileExists(missing));
  EXPECT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(UpdateRun, NewFileNamingAFileTheRunWritesIsRefusedUnderAnyName) {
  wchar_t shortName[MAX_PATH];
  writeFile(backup, version2);
  ASSERT_NE(GetShortPathNameW(backup.c_str(), shortName, MAX_PATH), 0u);
  DeleteFileW(backup.c_str());
  SecondDrive secondDrive(appFolder);
  ASSERT_FALSE(secondDrive.folder().empty()) << "no second drive letter reaches the folder";
  std::wstring forwardSlashes = secondDrive.folder() + L"/App.exe.bak";
  for (wchar_t& c : forwardSlashes) {
    if (c == L'\\') c = L'/';
  }
  const std::wstring targetLink = scratch / L"download.exe";  // a second name of the target itself
  ASSERT_TRUE(CreateHardLinkW(targetLink.c_str(), target.c_str(), nullptr));
  const std::wstring refusedAsTarget = L"新文件路径与目标路径相同, 已取消更新: ";
  const std::wstring refusedAsStaging = L"新文件路径与暂存路径相同, 已取消更新: ";
  const std::wstring refusedAsBackup = L"新文件路径与备份路径相同, 已取消更新: ";
  struct Case {
    std::wstring newPath;
    std::wstring refusal;
    bool backupExists;  // holding the new version, as a download put there would
  };
  const Case cases[] = {
      {target, refusedAsTarget, false},
      {secondDrive.folder() + L"\\APP.exe", refusedAsTarget, false},
      {targetLink, refusedAsTarget, false},
      {staging, refusedAsStaging, false},
      {secondDrive.folder() + L"\\app.exe.PARTIAL", refusedAsStaging, false},
      {backup, refusedAsBackup, true},
      {scratch / L"PROGRAM FILES\\demo\\sub\\..\\app.EXE.bak", refusedAsBackup, true},
      {L"\\\\?\\" + backup, refusedAsBackup, true},
      {shortName, refusedAsBackup, true},
      {secondDrive.folder() + L"\\App.exe.bak", refusedAsBackup, true},
      {secondDrive.folder() + L"\\App.exe.bak", refusedAsBackup, false},  // no backup yet: the same name
      {forwardSlashes, refusedAsBackup, false},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);  // through the link too: writeFile keeps the file
    if (c.backupExists) writeFile(backup, version2);
    DeleteFileW(logFile.c_str());
    const Result result = run({L"0", c.newPath, target});

    EXPECT_EQ(result.exitCode, 1u) << utf8(c.newPath);
    const Lines expected = {utf8(L"更新器启动 - PID: 0, 新文件: " + c.newPath + L", 目标: " + target),
                            utf8(c.refusal + c.newPath)};
    EXPECT_EQ(messages(result.log), expected);
    EXPECT_EQ(readFile(target), version1) << utf8(c.newPath);
    EXPECT_EQ(fileExists(backup), c.backupExists) << utf8(c.newPath);
    if (c.backupExists) {
      EXPECT_EQ(readFile(backup), version2) << utf8(c.newPath);
    }
    EXPECT_FALSE(fileExists(staging)) << utf8(c.newPath);
    DeleteFileW(backup.c_str());
  }
}

// The error CreateProcessW gives here for a file with this content.
DWORD startErrorFor(const std::string& content) {
  ScratchFolder folder(L"start");
  const std::wstring path = folder / L"program.exe";
  writeFile(path, content);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION created = {};
  std::wstring commandLine = L"program.exe";
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &created)) {
    return GetLastError();
  }
  ProcessHandle process(created.hProcess);
  ThreadHandle thread(created.hThread);
  TerminateProcess(process.get(), 1);
  ADD_FAILURE() << "the system started it";
  return ERROR_SUCCESS;
}

TEST_F(UpdateRun, NewFileThatIsNoProgramLeavesTheOldVersionAndTheDownload) {
  const std::pair<const char*, std::string> cases[] = {
      {"an empty download", ""},
      {"an error page", "<html><body>404 Not Found</body></html>"},
  };
  std::vector<std::wstring> updaters;
  for (const auto& [what, content] : cases) {
    writeFile(target, version1);
    writeFile(newExe, content);
    DeleteFileW(logFile.c_str());
    updaters.push_back(freshUpdater());
    const Result result = run({L"0", newExe, target}, updaters.back());

    EXPECT_EQ(result.exitCode, 1u) << what;
    const std::string startFailed =
        utf8(L"启动新版本失败: fork/exec " + target + L": " + systemMessageAbout(startErrorFor(content), target));
    EXPECT_EQ(result.log.find("%1"), std::string::npos) << what;
    EXPECT_EQ(messages(result.log), (Lines{started(L"0"), "新版本已复制", "启动新版本...", startFailed, "已恢复旧版本"}))
        << what;
    EXPECT_EQ(readFile(target), version1) << what;
    EXPECT_FALSE(fileExists(backup)) << what;
    EXPECT_EQ(readFile(newExe), content) << what;  // the download stays: the start may fail for other reasons
    EXPECT_FALSE(fileExists(staging)) << what;
  }
  Sleep(2000);  // a failed run never removes the updater
  for (const std::wstring& updater : updaters) EXPECT_TRUE(fileExists(updater)) << utf8(updater);
}

TEST_F(UpdateRun, BackupPathThatCannotBeClearedLeavesTheTargetUntouched) {
  // A folder holding a file cannot be cleared, and nothing can be moved onto it. The download
  // is an error page: had the target been deleted to make room, nothing could be put back.
  makeFolder(backup);
  writeFile(backup + L"\\kept.txt", "kept");
  writeFile(newExe, "<html><body>404 Not Found</body></html>");
  const Result result = update();

  EXPECT_EQ(result.exitCode, 1u);
  const Lines lines = messages(result.log);
  ASSERT_EQ(lines.size(), 2u) << result.log;
  EXPECT_TRUE(lines[1].starts_with(utf8(L"备份旧版本失败: rename " + target + L" " + backup + L": "))) << lines[1];
  EXPECT_FALSE(lines[1].ends_with(utf8(L", 尝试直接删除"))) << lines[1];
  EXPECT_EQ(readFile(target), version1);
  EXPECT_EQ(readFile(backup + L"\\kept.txt"), "kept");
  EXPECT_FALSE(fileExists(staging));
  EXPECT_TRUE(fileExists(newExe));
}

TEST_F(UpdateRun, StaleBackupPathIsClearedFirst) {
  struct Case {
    const char* what;
    bool folder;
    DWORD attributes;
  };
  const Case cases[] = {
      {"an empty folder", true, FILE_ATTRIBUTE_DIRECTORY},
      {"a read-only file", false, FILE_ATTRIBUTE_READONLY},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    if (c.folder) {
      makeFolder(backup);
    } else {
      writeFile(backup, "stale");
      SetFileAttributesW(backup.c_str(), c.attributes);
    }
    const Result result = update();

    EXPECT_EQ(result.exitCode, 0u) << c.what << "\n" << result.log;
    EXPECT_EQ(readFile(target), version2) << c.what;
    EXPECT_FALSE(fileExists(backup) || GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES) << c.what;
    waitForNewVersionToEnd();
  }
}

// How the run names a program that ended with `status`, before the system's text for it.
std::string exitStatusText(const std::wstring& program, DWORD status) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08lx", static_cast<unsigned long>(status));
  return utf8(L"exit " + program + L": status ") + hex;
}

// Whether ntdll's message table has a text for the status (Windows' has; Wine 8's ntdll has no table).
bool ntdllHasText(DWORD status) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"ntdll.dll"), status, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  LocalFree(text);
  return length > 0;
}

TEST_F(UpdateRun, NewVersionThatCannotRunGivesTheOldVersionBack) {
  struct Case {
    const char* what;
    std::wstring program;  // the download's content
    std::map<std::wstring, std::wstring> environment;
    DWORD status;
  };
  const Case cases[] = {
      {"a DLL it imports is missing", buildFolder() + L"\\missing_import_app.exe", {}, 0xC0000135},
      {"it crashes at its start", buildFolder() + L"\\crashing_app.exe", {}, 0xC0000005},
      {"it ends at once with status 3", probe, {{L"PROBE_EXIT_CODE", L"3"}}, 3},  // an exit code has no text
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    const std::string download = readFile(c.program);
    ASSERT_FALSE(download.empty()) << c.what;
    writeFile(newExe, download);
    DeleteFileW(logFile.c_str());
    const Result result = run({L"0", newExe, target}, L"", c.environment);

    EXPECT_EQ(result.exitCode, 1u) << c.what << "\n" << result.log;
    const Lines lines = messages(result.log);
    ASSERT_EQ(lines.size(), 5u) << result.log;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{started(L"0"), "新版本已复制", "启动新版本..."}));
    const std::string failed = utf8(L"启动新版本失败: ") + exitStatusText(target, c.status);
    EXPECT_TRUE(lines[3].starts_with(failed)) << lines[3];
    // The status's own text follows where the system has one: for a missing DLL it says so.
    const bool hasText = c.status >= 0x40000000 && ntdllHasText(c.status);
    EXPECT_EQ(lines[3].size() > failed.size(), hasText) << lines[3];
    EXPECT_EQ(lines[4], "已恢复旧版本");
    EXPECT_EQ(readFile(target), version1) << c.what;
    EXPECT_EQ(readFile(newExe), download) << c.what;  // kept: the user may try it again
    EXPECT_FALSE(fileExists(backup)) << c.what;
    EXPECT_FALSE(fileExists(staging)) << c.what;
  }
}

TEST_F(UpdateRun, SignedApplicationTakesOnlyItsPublishersSignatureAndNoOlderVersion) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed probes are built by make_signed_apps.sh";
  const std::wstring signedApps = buildFolder() + L"\\signed\\";
  const std::wstring publisherA = L"\"Quillmere Test Publisher, Quillmere Test Org\"";
  constexpr DWORD kNotHeld = ~DWORD{0};
  struct Case {
    const char* what;
    std::wstring installed, download;  // files in bin\signed, or the unsigned probe
    std::wstring refusal;              // the failure after "校验新版本失败: ", "" when installed
    DWORD installedHeldSharing = kNotHeld;  // another program holds the installed version open for reading
  };
  const auto signatureFailure = [&](LONG status) { return L"signature " + staging + L": " + systemMessage(status); };
  const Case cases[] = {
      {"the same certificate", L"A-v1.exe", L"A-v2.exe", L""},
      {"the publisher's renewed certificate", L"A-v1.exe", L"A-renewed-v2.exe", L""},
      {"an unsigned installed version takes anything", L"", L"B-v2.exe", L""},
      {"an unsigned download", L"A-v1.exe", L"unsigned-v2.exe", signatureFailure(TRUST_E_NOSIGNATURE)},
      {"one byte of its code changed", L"A-v1.exe", L"A-v2-tampered.exe", signatureFailure(TRUST_E_BAD_DIGEST)},
      {"another publisher", L"A-v1.exe", L"B-v2.exe",
       L"publisher " + staging + L": \"Another Test Publisher, Another Test Org\" is not " + publisherA},
      {"a company of the publisher's name in another country", L"A-v1.exe", L"A-elsewhere-v2.exe",
       L"publisher " + staging + L": \"Quillmere Test Publisher, Quillmere Test Org, C=FR\" is not " + publisherA},
      {"a self-signed impostor named like the publisher", L"A-v1.exe", L"impostor-v2.exe",
       signatureFailure(CERT_E_UNTRUSTEDROOT)},
      {"the publisher's older version", L"A-v2.exe", L"A-v1.exe",
       L"version " + staging + L": 1.0.0.0 is older than 2.0.0.0"},
      // What cannot be read of the installed version is not taken for unsigned.
      {"an installed version whose PE header is past its first 4 KiB", L"A-v1-far-header.exe", L"unsigned-v2.exe",
       signatureFailure(TRUST_E_NOSIGNATURE)},
      {"an installed version held without read sharing", L"A-v1.exe", L"unsigned-v2.exe",
       L"open " + target + L": " + systemMessage(ERROR_SHARING_VIOLATION), FILE_SHARE_DELETE},
      {"an unsigned installed version held without read sharing", L"", L"B-v2.exe",
       L"open " + target + L": " + systemMessage(ERROR_SHARING_VIOLATION), FILE_SHARE_DELETE},
  };
  for (const Case& c : cases) {
    const std::string installed = c.installed.empty() ? version1 : readFile(signedApps + c.installed);
    const std::string download = readFile(signedApps + c.download);
    ASSERT_FALSE(installed.empty() || download.empty()) << c.what;
    writeFile(target, installed);
    writeFile(newExe, download);
    DeleteFileW(logFile.c_str());
    FileHandle holder;
    if (c.installedHeldSharing != kNotHeld) {
      holder.reset(CreateFileW(target.c_str(), GENERIC_READ, c.installedHeldSharing, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(holder.valid()) << c.what;
    }
    const Result result = run({L"0", newExe, target});
    holder.reset();

    const Lines lines = messages(result.log);
    if (c.refusal.empty()) {
      EXPECT_EQ(result.exitCode, 0u) << c.what << "\n" << result.log;
      EXPECT_EQ(lines, successMessages(L"0")) << c.what;
      EXPECT_TRUE(readFile(target) == download) << c.what;  // programs: no byte dump
      waitForNewVersionToEnd();
      continue;
    }
    EXPECT_EQ(result.exitCode, 1u) << c.what;
    EXPECT_EQ(lines, (Lines{started(L"0"), utf8(L"校验新版本失败: " + c.refusal)})) << c.what;
    EXPECT_TRUE(readFile(target) == installed) << c.what;  // programs: no byte dump
    EXPECT_TRUE(readFile(newExe) == download) << c.what;  // programs: no byte dump
    EXPECT_FALSE(fileExists(staging)) << c.what;
    EXPECT_FALSE(fileExists(backup)) << c.what;
    EXPECT_FALSE(fileExists(newVersionReportFile)) << c.what << ": something was started";
  }
}

TEST_F(UpdateRun, WhatIsCheckedIsWhatIsInstalled) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed probes are built by make_signed_apps.sh";
  const std::wstring signedApps = buildFolder() + L"\\signed\\";
  const std::string signedV2 = readFile(signedApps + L"A-v2.exe");
  writeFile(target, readFile(signedApps + L"A-v1.exe"));
  writeFile(newExe, signedV2);
  // A program of the same user keeps trying to move the staged copy aside and put an unsigned
  // program in its place, before or after the check.
  const std::wstring unsignedProgram = signedApps + L"unsigned-v2.exe";
  std::atomic<bool> runEnded{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::wstring aside = staging + L".aside";
    while (!runEnded) {
      if (MoveFileExW(staging.c_str(), aside.c_str(), 0)) {
        CopyFileW(unsignedProgram.c_str(), staging.c_str(), FALSE);
        ++swaps;
      }
    }
  });
  const Result result = update();
  runEnded = true;
  swapper.join();

  EXPECT_EQ(swaps, 0) << "the staged copy was moved aside while the run held it";
  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_TRUE(readFile(target) == signedV2);  // programs: no byte dump
  waitForNewVersionToEnd();
}

TEST_F(UpdateRun, DownloadUnderAPathOver260CharactersIsRead) {
  std::wstring folder = scratch / L"downloads";
  makeFolder(folder);
  while (folder.size() < 300) {
    folder += L"\\" + std::wstring(60, L'd');
    makeFolder(folder);
  }
  const std::wstring download = folder + L"\\new.exe";
  writeFile(download, version2);
  const Result result = run({L"0", download, target});

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_TRUE(readFile(target) == version2);  // programs: no byte dump
  EXPECT_FALSE(fileExists(download));
  waitForNewVersionToEnd();
}

TEST_F(UpdateRun, CleanUpRemovesOnlyWhatTheRunMeant) {
  // The download's folder is replaced, while the new version is on probation, by one in which its
  // name leads to somebody else's file (a link does the same): that file stays.
  const std::wstring downloads = scratch / L"downloads";
  const std::wstring download = downloads + L"\\new.exe";
  makeFolder(downloads);
  writeFile(download, version2);
  const StartedProcess updater = startUpdater({L"0", download, target}, L"", {{L"PROBE_DELAY_MS", L"3000"}});
  ASSERT_TRUE(waitUntil([&] { return readFile(target) == version2; }, 10s));
  ASSERT_TRUE(MoveFileExW(downloads.c_str(), (downloads + L"-aside").c_str(), 0));
  makeFolder(downloads);
  writeFile(download, "somebody else's file");
  EXPECT_EQ(waitForExit(updater, 30s), 0u) << readFile(logFile);
  EXPECT_EQ(readFile(download), "somebody else's file");
  waitForNewVersionToEnd();

  // A read-only file of the user's, linked at the backup path: removing that name leaves the
  // file's attribute, which all its names share, as it was.
  const std::wstring usersFile = scratch / L"users-file.txt";
  writeFile(usersFile, "the user's own file");
  ASSERT_TRUE(SetFileAttributesW(usersFile.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateHardLinkW(backup.c_str(), usersFile.c_str(), nullptr));
  writeFile(target, version1);
  writeFile(newExe, version2);
  const Result result = update();
  EXPECT_EQ(GetFileAttributesW(usersFile.c_str()) & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(readFile(usersFile), "the user's own file");
  const std::string atTarget = readFile(target);
  EXPECT_TRUE(atTarget == version1 || atTarget == version2) << result.log;  // a whole version either way
  SetFileAttributesW(usersFile.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (result.exitCode == 0) waitForNewVersionToEnd();
}

TEST_F(UpdateRun, LeftoversNeverCostTheLastWorkingVersion) {
  const std::string crashing = readFile(buildFolder() + L"\\crashing_app.exe");
  const std::string errorPage = "<html><body>404 Not Found</body></html>";
  const std::string putBack = "已恢复旧版本";
  struct Case {
    const char* what;
    const std::string* atTarget;  // null: no target
    const std::string& download;
    bool succeeds;
    std::vector<std::string> linesAfterTheFirst;  // "!" stands for the start's failure line
  };
  const Lines updated = {"新版本已复制", "启动新版本...", "更新完成!"};
  const Lines failed = {"新版本已复制", "启动新版本...", "!", putBack};
  const auto after = [](std::string first, Lines rest) {
    rest.insert(rest.begin(), std::move(first));
    return rest;
  };
  // Runs ended between the two renames, and runs ended on probation, then the same update again.
  const Case cases[] = {
      {"no target, the old version at the backup, a good download", nullptr, version2, true, after(putBack, updated)},
      {"no target, the old version at the backup, an error page", nullptr, errorPage, false, after(putBack, failed)},
      {"the crashing download already at the target", &crashing, crashing, false, failed},
      {"the good download already at the target", &version2, version2, true, updated},
  };
  for (const Case& c : cases) {
    DeleteFileW(target.c_str());
    if (c.atTarget != nullptr) writeFile(target, *c.atTarget);
    writeFile(backup, version1);
    writeFile(newExe, c.download);
    DeleteFileW(logFile.c_str());
    const FileIdentity onProbation = locate(target).file;
    const Result result = run({L"0", newExe, target});
    if (c.atTarget == &c.download && c.succeeds) {
      // The version on probation stays where it is, and the backup with it: replacing it by the
      // same bytes would have made that version the backup and lost the last one known to run.
      EXPECT_TRUE(locate(target).file == onProbation) << c.what;
    }

    EXPECT_EQ(result.exitCode, c.succeeds ? 0u : 1u) << c.what << "\n" << result.log;
    Lines lines = messages(result.log);
    ASSERT_EQ(lines.size(), c.linesAfterTheFirst.size() + 1) << c.what << "\n" << result.log;
    for (size_t i = 0; i < c.linesAfterTheFirst.size(); ++i) {
      if (c.linesAfterTheFirst[i] == "!") {
        EXPECT_TRUE(lines[i + 1].starts_with("启动新版本失败: ")) << c.what << ": " << lines[i + 1];
      } else {
        EXPECT_EQ(lines[i + 1], c.linesAfterTheFirst[i]) << c.what;
      }
    }
    EXPECT_TRUE(readFile(target) == (c.succeeds ? version2 : version1)) << c.what;  // programs: no byte dump
    EXPECT_FALSE(fileExists(backup)) << c.what;
    EXPECT_FALSE(fileExists(staging)) << c.what;
    EXPECT_EQ(fileExists(newExe), !c.succeeds) << c.what;
    if (c.succeeds) waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRun, RequiredReportEndsANewVersionThatNeverReports) {
  const std::map<std::wstring, std::wstring> required = {{L"QUILLMERE_UPDATER_REQUIRE_REPORT", L"1"}};
  // Reports at once, and stays: kept at once.
  std::map<std::wstring, std::wstring> reports = required;
  reports[L"PROBE_LINGER_MS"] = L"3000";
  ULONGLONG start = GetTickCount64();
  Result result = run({L"0", newExe, target}, L"", reports);
  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_EQ(messages(result.log), successMessages(L"0"));
  EXPECT_LT(GetTickCount64() - start, 8000u);
  EXPECT_EQ(newVersionReport().at("requirereportvariable"), "") << "the request is the updater's alone";
  waitForNewVersionToEnd();

  // Runs on without reporting (hung, or kept alive by a crash dialog): ended after the deadline.
  writeFile(target, version1);
  writeFile(newExe, version2);
  DeleteFileW(logFile.c_str());
  std::map<std::wstring, std::wstring> silent = required;
  silent[L"PROBE_NO_RUNNING_REPORT"] = L"1";
  silent[L"PROBE_LINGER_MS"] = L"-1";
  silent[L"PROBE_SECOND_PROCESS"] = L"1";  // a second process of its own file, which runs on
  start = GetTickCount64();
  result = run({L"0", newExe, target}, L"", silent);
  const ULONGLONG elapsed = GetTickCount64() - start;

  EXPECT_EQ(result.exitCode, 1u) << result.log;
  EXPECT_EQ(messages(result.log), (Lines{started(L"0"), "新版本已复制", "启动新版本...",
                                         utf8(L"启动新版本失败: no report " + target + L": 60 s"), "已恢复旧版本"}));
  EXPECT_GE(elapsed, 60000u);
  EXPECT_LT(elapsed, 75000u);
  EXPECT_EQ(readFile(target), version1);
  EXPECT_EQ(readFile(newExe), version2);
  const auto report = newVersionReport();
  for (const char* process : {"pid", "secondpid"}) {
    ASSERT_FALSE(report.at(process).empty()) << process;
    ProcessHandle newVersion(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(report.at(process))));
    EXPECT_TRUE(!newVersion.valid() || WaitForSingleObject(newVersion.get(), 5000) == WAIT_OBJECT_0)
        << "the silent version's " << process << " still runs";
  }
}

TEST_F(UpdateRun, ProbationEndsWhenTheNewVersionReportsEndsWellOrHasRunLongEnough) {
  struct Case {
    const char* what;
    std::map<std::wstring, std::wstring> environment;
    ULONGLONG shortestRun, longestRun;  // of the updater, in milliseconds
    bool runsOnAfterTheUpdater;
  };
  const Case cases[] = {
      {"reports that it runs", {{L"PROBE_LINGER_MS", L"8000"}}, 0, 5000, true},
      {"ends at once with status 0", {{L"PROBE_NO_RUNNING_REPORT", L"1"}}, 0, 5000, false},
      {"runs on without reporting", {{L"PROBE_NO_RUNNING_REPORT", L"1"}, {L"PROBE_LINGER_MS", L"14000"}}, 10000, 13500,
       true},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    DeleteFileW(logFile.c_str());
    const ULONGLONG start = GetTickCount64();
    StartedProcess updater = startUpdater({L"0", newExe, target}, L"", c.environment);
    const auto report = newVersionReport();
    if (c.shortestRun > 0) {
      // On probation, the old version and the download are both kept.
      Sleep(2000);
      EXPECT_TRUE(isRunning(updater.handle.get())) << c.what;
      EXPECT_EQ(readFile(backup), version1) << c.what;
      EXPECT_EQ(readFile(newExe), version2) << c.what;
    }
    const DWORD exitCode = waitForExit(updater, 30s);
    const ULONGLONG elapsed = GetTickCount64() - start;

    EXPECT_EQ(exitCode, 0u) << c.what << "\n" << readFile(logFile);
    EXPECT_EQ(messages(readFile(logFile)), successMessages(L"0")) << c.what;
    EXPECT_GE(elapsed, c.shortestRun) << c.what;
    EXPECT_LT(elapsed, c.longestRun) << c.what;
    ProcessHandle newVersion(OpenProcess(SYNCHRONIZE, FALSE, std::stoul(report.at("pid"))));
    EXPECT_EQ(newVersion.valid() && isRunning(newVersion.get()), c.runsOnAfterTheUpdater) << c.what;
    EXPECT_EQ(readFile(target), version2) << c.what;
    EXPECT_FALSE(fileExists(backup)) << c.what;
    EXPECT_FALSE(fileExists(newExe)) << c.what;
    EXPECT_NE(report.at("runningevent").find("Local\\quillmere-updater-running-"), std::string::npos);
    EXPECT_EQ(report.at("runningevent").size(), std::string("Local\\quillmere-updater-running-").size() + 32);
    waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRun, FilesHeldForAMomentAreTakenOnceFree) {
  // A browser finishing the download, a scanner that takes a new file as it is closed, or a
  // process still ending holds a file for a moment. Each case takes its file at its moment and
  // lets it go two seconds later; the run waits for it rather than failing.
  const auto exclusively = [](const std::wstring& path) {
    return FileHandle(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  struct Case {
    const char* what;
    std::map<std::wstring, std::wstring> environment;
    bool takenBeforeTheRun;
    std::function<FileHandle(const StartedProcess* updater)> take;
    bool heldByTheRunAlone;  // nobody else can take it while the run needs it
    DWORD exitCode;
    const char* lastLine;
  };
  const Case cases[] = {
      {"the download", {}, true, [&](const StartedProcess*) { return exclusively(newExe); }, false, 0, "更新完成!"},
      // Taken the moment it can be opened: the run holds it from its creation to its rename.
      {"the staged copy",
       {},
       false,
       [&](const StartedProcess* updater) {
         FileHandle hold;
         while (!hold.valid() && isRunning(updater->handle.get())) hold = exclusively(staging);
         return hold;
       },
       true, 0, "更新完成!"},
      // The new version runs for a second and then ends with status 3; the backup is held meanwhile.
      {"the backup",
       {{L"PROBE_EXIT_CODE", L"3"}, {L"PROBE_LINGER_MS", L"1000"}},
       false,
       [&](const StartedProcess*) {
         EXPECT_TRUE(reportWritten(newVersionReportFile, 10s));
         return FileHandle(
             CreateFileW(backup.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
       },
       false, 1, "已恢复旧版本"},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    DeleteFileW(logFile.c_str());
    DeleteFileW(newVersionReportFile.c_str());
    FileHandle hold;
    if (c.takenBeforeTheRun) hold = c.take(nullptr);
    const StartedProcess updater = startUpdater({L"0", newExe, target}, L"", c.environment);
    if (!c.takenBeforeTheRun) hold = c.take(&updater);
    EXPECT_EQ(hold.valid(), !c.heldByTheRunAlone) << c.what;
    Sleep(2000);
    hold.reset();
    const DWORD exitCode = waitForExit(updater, 30s);

    EXPECT_EQ(exitCode, c.exitCode) << c.what << "\n" << readFile(logFile);
    const Lines lines = messages(readFile(logFile));
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), c.lastLine) << c.what << "\n" << readFile(logFile);
    EXPECT_TRUE(readFile(target) == (c.exitCode == 0 ? version2 : version1)) << c.what;  // programs: no byte dump
    EXPECT_FALSE(fileExists(backup)) << c.what;
    EXPECT_FALSE(fileExists(staging)) << c.what;
    if (c.exitCode == 0) waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRun, OldVersionThatCannotBePutBackIsReportedAndNothingIsStarted) {
  // The new version ends with status 3 after a second. Meanwhile another program opens its file
  // without delete sharing and holds it for longer than the run tries again.
  const StartedProcess updater =
      startUpdater({L"0", newExe, target}, L"",
                   {{L"PROBE_EXIT_CODE", L"3"}, {L"PROBE_LINGER_MS", L"1000"}, {L"QUILLMERE_UPDATER_RESTART_ON_FAILURE", L"1"}});
  ASSERT_TRUE(reportWritten(newVersionReportFile, 10s));
  DeleteFileW(newVersionReportFile.c_str());
  FileHandle hold(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(hold.valid());
  const DWORD exitCode = waitForExit(updater, 30s);
  Sleep(1500);  // a restart would have started the target by now
  hold.reset();

  EXPECT_EQ(exitCode, 1u);
  const Lines lines = messages(readFile(logFile));
  ASSERT_EQ(lines.size(), 5u) << readFile(logFile);
  EXPECT_TRUE(lines[3].starts_with(utf8(L"启动新版本失败: ") + exitStatusText(target, 3))) << lines[3];
  // The last line says where each version is: the one that failed at the target, the old one kept.
  EXPECT_TRUE(lines[4].starts_with(utf8(L"恢复旧版本失败: rename " + backup + L" " + target + L": "))) << lines[4];
  EXPECT_FALSE(fileExists(newVersionReportFile)) << "the version that failed was started again";
  EXPECT_TRUE(readFile(target) == version2);  // programs: no byte dump
  EXPECT_TRUE(readFile(backup) == version1);
  EXPECT_EQ(readFile(newExe), version2);
}

TEST_F(UpdateRun, OldVersionIsStartedAgainAfterAFailureOnlyWhenAsked) {
  const std::wstring restart = L"QUILLMERE_UPDATER_RESTART_ON_FAILURE";
  const std::wstring crashing = buildFolder() + L"\\crashing_app.exe";
  struct Case {
    const char* what;
    bool crashingDownload;  // otherwise the download is missing
    std::wstring restartValue;
    const char* lastLine;
  };
  const Case cases[] = {
      {"a new version that crashes, when asked", true, L"1", "已重新启动旧版本"},
      {"a missing download, when asked", false, L"1", "已重新启动旧版本"},
      {"a missing download, not asked", false, L"", nullptr},
      {"a missing download, asked with another value", false, L"yes", nullptr},
  };
  for (const Case& c : cases) {
    writeFile(target, version1);
    DeleteFileW(newExe.c_str());
    if (c.crashingDownload) writeFile(newExe, readFile(crashing));
    DeleteFileW(logFile.c_str());
    DeleteFileW(newVersionReportFile.c_str());
    std::map<std::wstring, std::wstring> environment;
    if (!c.restartValue.empty()) environment[restart] = c.restartValue;
    const Result result = run({L"0", newExe, target}, L"", environment);

    EXPECT_EQ(result.exitCode, 1u) << c.what;
    const Lines lines = messages(result.log);
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(readFile(target), version1) << c.what;
    if (c.lastLine != nullptr) {
      EXPECT_EQ(lines.back(), c.lastLine) << c.what << "\n" << result.log;
      // The old version (the probe) runs: exactly the target, from its folder, without the request.
      ASSERT_TRUE(reportWritten(newVersionReportFile, 10s)) << c.what;
      const auto report = readReport(newVersionReportFile);
      EXPECT_EQ(report.at("commandline"), utf8(L"\"" + target + L"\"")) << c.what;
      EXPECT_EQ(report.at("cwd"), utf8(appFolder)) << c.what;
      EXPECT_EQ(report.at("restartvariable"), "") << c.what;
      waitForNewVersionToEnd();
    } else {
      EXPECT_NE(lines.back(), "已重新启动旧版本") << c.what;
      Sleep(1500);
      EXPECT_FALSE(fileExists(newVersionReportFile)) << c.what << ": something was started";
    }
  }
}

TEST_F(UpdateRun, SecondInstanceRunningFromTheTargetIsRenamedAside) {
  // Another instance of the old version still runs from the target: its file cannot be
  // replaced or deleted, only renamed. The update goes through by two renames, and the backup,
  // still running, stays.
  const StartedProcess secondInstance = startProcess(target, L"App.exe --exit-after -1");
  Sleep(500);
  ASSERT_TRUE(isRunning(secondInstance.handle.get()));
  const Result result = update();

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_EQ(messages(result.log), successMessages(L"0"));
  EXPECT_EQ(readFile(target), version2);
  EXPECT_EQ(readFile(backup), version1);
  EXPECT_FALSE(fileExists(staging));
  TerminateProcess(secondInstance.handle.get(), 1);
  WaitForSingleObject(secondInstance.handle.get(), 5000);
  waitForNewVersionToEnd();
}

TEST_F(UpdateRun, TargetThatIsTheUpdaterItselfIsRefused) {
  const std::wstring updater = freshUpdater();
  for (const std::wstring& name : {updater, upperCase(updater)}) {
    DeleteFileW(logFile.c_str());
    const Result result = run({L"0", newExe, name}, updater);

    EXPECT_EQ(result.exitCode, 1u) << utf8(name);
    EXPECT_EQ(messages(result.log), (Lines{utf8(L"更新器启动 - PID: 0, 新文件: " + newExe + L", 目标: " + name),
                                           utf8(L"目标路径是更新器自身, 已取消更新: " + name)}));
    EXPECT_EQ(readFile(newExe), version2);
  }
  Sleep(2000);  // no self-removal either
  EXPECT_TRUE(fileExists(updater));
  EXPECT_EQ(readFile(updater), readFile(buildFolder() + L"\\updater.exe"));
}

TEST_F(UpdateRun, EachRunAppendsToTheLog) {
  DeleteFileW(target.c_str());
  const Result first = update();
  const Result second = update();

  const Lines firstLines = messages(first.log);
  ASSERT_EQ(firstLines.size(), 2u);
  Lines both = firstLines;
  both.insert(both.end(), firstLines.begin(), firstLines.end());
  EXPECT_EQ(messages(second.log), both);
  EXPECT_EQ(second.log.substr(0, first.log.size()), first.log);  // the earlier lines stay as they were
}

TEST_F(UpdateRun, MissingTemporaryDirectoryLogsToStandardOutputOnly) {
  const std::wstring missingTemp = scratch / L"no such temp";
  const Result result = run({L"0", newExe, target}, L"", {{L"TMP", missingTemp}, {L"TEMP", missingTemp}});

  EXPECT_EQ(result.exitCode, 0u) << result.output;
  EXPECT_EQ(messages(result.output), successMessages(L"0"));
  EXPECT_FALSE(fileExists(missingTemp));
  EXPECT_EQ(readFile(target), version2);
}

TEST_F(UpdateRun, HandlesPathsLongerThanMaxPath) {
  if (runsUnderWine()) {
    GTEST_SKIP() << "Wine takes paths over MAX_PATH with or without the \\\\?\\ prefix, so the updater's prefix "
                    "makes no difference here; the Windows workflow runs this test with long paths off";
  }
  if (systemTakesLongPaths(reinterpret_cast<RtlAreLongPathsEnabledFunction>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled"))))) {
    GTEST_SKIP() << "this machine takes long paths as they are, so the updater adds no prefix to test; "
                    "turn LongPathsEnabled off to run this test";
  }
  const std::wstring deep = appFolder + L"\\" + std::wstring(120, L'a') + L"\\" + std::wstring(120, L'b');
  for (const std::wstring& folder : {appFolder + L"\\" + std::wstring(120, L'a'), deep}) {
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + folder).c_str(), nullptr));
  }
  const std::wstring longTarget = deep + L"\\App.exe";
  const std::wstring longNew = deep + L"\\new.exe";
  ASSERT_GT(longTarget.size(), 300u);
  ASSERT_TRUE(CopyFileW(target.c_str(), (L"\\\\?\\" + longTarget).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(newExe.c_str(), (L"\\\\?\\" + longNew).c_str(), FALSE));

  const Result result = run({L"0", longNew, longTarget});

  // The files are replaced. Whether a program can then be started from so long a path is the
  // system's own limit: where it cannot (Wine 8), the old version is moved back, a long path again.
  const Lines lines = messages(result.log);
  ASSERT_GE(lines.size(), 4u) << result.log;
  EXPECT_EQ(lines[1], "新版本已复制");
  EXPECT_EQ(readFile(L"\\\\?\\" + longTarget), result.exitCode == 0 ? version2 : version1);
  if (result.exitCode != 0) {
    EXPECT_EQ(lines.back(), "已恢复旧版本");
  }
  EXPECT_EQ(fileExists(L"\\\\?\\" + longNew), result.exitCode != 0);
  EXPECT_FALSE(fileExists(L"\\\\?\\" + longTarget + L".bak"));
  removeTree(L"\\\\?\\" + deep);
}

}  // namespace

namespace {

// The host (probe_app) is started before the updater, as a real host application is.
using UpdateRunWithHost = UpdateRun;

TEST_F(UpdateRunWithHost, WaitsForTheHostToExit) {
  // The identifier is its digits, with any white space around them.
  const wchar_t* forms[] = {L"%d", L"%d ", L"  %d"};
  for (const wchar_t* form : forms) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    DeleteFileW(logFile.c_str());
    StartedProcess host = startProbeHost(2000);
    const std::wstring pid = std::to_wstring(host.pid);
    const std::wstring pidText = fillMessage(form, {pid});

    const ULONGLONG start = GetTickCount64();
    const Result result = update(pidText);
    const ULONGLONG elapsed = GetTickCount64() - start;

    EXPECT_EQ(result.exitCode, 0u) << result.log;
    Lines expected = successMessages(pidText);
    expected.insert(expected.begin() + 1, {utf8(L"等待进程 " + pid + L" 退出..."), "主进程已退出"});
    EXPECT_EQ(messages(result.log), expected);
    EXPECT_GE(elapsed, 1500u) << "the updater did not wait for the host";
    EXPECT_EQ(waitForExit(host, 1s), 7u) << "the host was ended instead of waited for";
    EXPECT_EQ(readFile(target), version2);
    waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRunWithHost, IdentifierWithTextAfterItsDigitsEndsNobody) {
  // A caller that left the updater's own path unquoted: the path's second half takes the
  // identifier's place. The process 32 (here: a running host) must be neither waited for nor ended.
  StartedProcess host = startProbeHost(-1);
  const std::wstring pidText = std::to_wstring(host.pid) + L"\\AppData\\Local\\Temp\\updater.exe";
  const ULONGLONG start = GetTickCount64();
  const Result result = update(pidText);

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_EQ(messages(result.log), successMessages(pidText));  // no waiting lines
  EXPECT_LT(GetTickCount64() - start, 10000u);
  EXPECT_TRUE(isRunning(host.handle.get()));
  TerminateProcess(host.handle.get(), 1);
  waitForNewVersionToEnd();
}

TEST_F(UpdateRunWithHost, EndsAHostThatDoesNotExitWithin30Seconds) {
  StartedProcess host = startProbeHost(-1);
  const std::wstring pid = std::to_wstring(host.pid);
  const ULONGLONG start = GetTickCount64();
  const Result result = update(pid);
  const ULONGLONG elapsed = GetTickCount64() - start;

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_GE(elapsed, 30000u);
  EXPECT_LT(elapsed, 40000u);
  EXPECT_EQ(waitForExit(host, 5s), 0u);  // ended with exit code 0
  Lines expected = successMessages(pid);
  expected.insert(expected.begin() + 1, {utf8(L"等待进程 " + pid + L" 退出..."), "主进程已退出"});
  EXPECT_EQ(messages(result.log), expected);
  EXPECT_EQ(readFile(target), version2);
}

TEST_F(UpdateRun, UpdaterRemovesItsOwnFileFromAnyFolder) {
  // The interpreter's command must read each of these folder names as part of the path: none
  // may end the quoted path or start a command of its own.
  writeFile(cwd + L"\\sentinel.txt", "must stay");
  const std::wstring folders[] = {L"tools with spaces", L"a&b (c)", L"x & del sentinel.txt & y", L"caret^ (1) !bang!"};
  for (const std::wstring& name : folders) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    const std::wstring folder = scratch / name;
    makeFolder(folder);
    const std::wstring updater = freshUpdater(folder);
    const Result result = run({L"0", newExe, target}, updater);

    EXPECT_EQ(result.exitCode, 0u) << utf8(name) << "\n" << result.log;
    EXPECT_TRUE(waitUntil([&] { return !fileExists(updater); }, 6s)) << utf8(name);
    EXPECT_TRUE(fileExists(folder)) << utf8(name);
    waitForNewVersionToEnd();
  }
  Sleep(1500);  // let every interpreter finish
  EXPECT_EQ(readFile(cwd + L"\\sentinel.txt"), "must stay");
}

TEST_F(UpdateRun, UpdaterLeavesItsFileWhenThePathHasAPercentSign) {
  // The interpreter would expand %UPDATER_DECOY% even inside quotes, and delete the decoy.
  makeFolder(scratch / L"pct%UPDATER_DECOY%");
  makeFolder(scratch / L"victim");
  const std::wstring decoy = scratch / L"victim\\updater-1.exe";
  writeFile(decoy, "not the updater");
  const std::wstring updater = scratch / L"pct%UPDATER_DECOY%\\updater-1.exe";
  copyExisting(buildFolder() + L"\\updater.exe", updater);

  const Result result = run({L"0", newExe, target}, updater, {{L"UPDATER_DECOY", L"\\..\\victim"}});

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_EQ(messages(result.log).back(), "更新完成!");
  Sleep(2500);
  EXPECT_EQ(readFile(decoy), "not the updater");
  EXPECT_TRUE(fileExists(updater));
}

TEST_F(UpdateRun, RelativeTargetStartsTheFileItReplaced) {
  // Were the new version looked up by name, this App.exe on PATH would be started instead.
  const std::wstring decoyFolder = scratch / L"decoy";
  makeFolder(decoyFolder);
  copyExisting(probe, decoyFolder + L"\\App.exe");
  const std::map<std::wstring, std::wstring> environment = {
      {L"PATH", decoyFolder + L";" + environmentVariable(L"PATH")}, {L"NoDefaultCurrentDirectoryInExePath", L"1"}};
  const std::pair<std::wstring, std::wstring> cases[] = {
      {scratch / L"Program Files", L"Demo\\App.exe"},  // working directory, target
      {appFolder, L"App.exe"},
  };
  for (const auto& [workingDirectory, relativeTarget] : cases) {
    writeFile(target, version1);
    writeFile(newExe, version2);
    const Result result = run({L"0", newExe, relativeTarget}, L"", environment, workingDirectory);

    EXPECT_EQ(result.exitCode, 0u) << result.log;
    EXPECT_EQ(readFile(target), version2);
    const auto report = newVersionReport();
    EXPECT_EQ(report.at("commandline"), utf8(L"\"" + target + L"\""));
    EXPECT_EQ(report.at("cwd"), utf8(appFolder));
    waitForNewVersionToEnd();
  }
}

TEST_F(UpdateRun, SelfRemovalRunsNothingItLookedUp) {
  // Stand-ins for cmd and ping, in the updater's current directory and first on PATH: each would
  // write reports\<name>-report.txt if it ran.
  const std::wstring planted = scratch / L"planted";
  makeFolder(planted);
  for (const std::wstring& folder : {cwd, planted}) {
    copyExisting(probe, folder + L"\\cmd.exe");
    copyExisting(probe, folder + L"\\ping.exe");
  }
  const std::wstring updater = freshUpdater();
  const Result result = run({L"0", newExe, target}, updater, {{L"PATH", planted + L";" + environmentVariable(L"PATH")}});

  EXPECT_EQ(result.exitCode, 0u) << result.log;
  EXPECT_TRUE(waitUntil([&] { return !fileExists(updater); }, 6s)) << "the system's interpreter did not remove it";
  Sleep(500);
  EXPECT_FALSE(fileExists(reports + L"\\cmd-report.txt"));
  EXPECT_FALSE(fileExists(reports + L"\\ping-report.txt"));
}

}  // namespace

namespace {

// A program of 64 MiB: `image` followed by data that does not stop it from running.
std::string largeProgram(const std::string& image, unsigned seed) {
  std::string content = image;
  content.resize(64 << 20);
  for (size_t i = image.size(); i < content.size(); ++i) content[i] = static_cast<char>(i * seed + i / 4093);
  return content;
}

TEST_F(UpdateRun, InterruptedRunLeavesAnIntactVersion) {
  const std::string oldVersion = largeProgram(version1, 3);
  const std::string newVersion = largeProgram(version1, 5);
  const auto describe = [&](const std::wstring& path) -> std::string {
    if (!fileExists(path)) return "missing";
    const std::string content = readFile(path);
    if (content == oldVersion) return "old";
    if (content == newVersion) return "new";
    return "partial (" + std::to_string(content.size()) + " bytes)";
  };
  const auto prepare = [&] {
    writeFile(target, oldVersion);
    writeFile(newExe, newVersion);
    DeleteFileW(backup.c_str());
    DeleteFileW(staging.c_str());
    DeleteFileW(logFile.c_str());
  };

  // A whole run first: the moments to end the updater at are chosen within its length.
  prepare();
  const ULONGLONG start = GetTickCount64();
  const Result whole = run({L"0", newExe, target});
  const DWORD runLength = static_cast<DWORD>(GetTickCount64() - start);
  ASSERT_EQ(whole.exitCode, 0u) << whole.log;
  waitForNewVersionToEnd();

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  constexpr DWORD kInterruptions = 10;
  for (DWORD i = 0; i < kInterruptions; ++i) {
    prepare();
    // One moment in each tenth of the run, so that every stage of it is met.
    const DWORD moment = runLength * i / kInterruptions + random() % (runLength / kInterruptions + 1);
    StartedProcess updater = startUpdater({L"0", newExe, target});
    Sleep(moment);
    TerminateProcess(updater.handle.get(), 1);
    ASSERT_EQ(WaitForSingleObject(updater.handle.get(), 10000), WAIT_OBJECT_0);

    const Lines lines = messages(readFile(logFile));
    const std::string lastLine = lines.empty() ? "(no line)" : lines.back().substr(0, lines.back().find(" - "));
    // The new version, if it was started, has its report written within this time.
    const bool newVersionStarted =
        (lastLine == "启动新版本..." || lastLine == "更新完成!") &&
        reportWritten(newVersionReportFile, 2s);
    const std::string atTarget = describe(target), atBackup = describe(backup), atStaging = describe(staging),
                      atNewPath = describe(newExe);
    const std::string state = "ended at " + std::to_string(moment) + " of " + std::to_string(runLength) +
                              " ms, after \"" + lastLine + "\": target " + atTarget + ", backup " + atBackup +
                              ", staged " + atStaging + ", new file " + atNewPath + " (seed " + std::to_string(seed) + ")";
    std::printf("%s\n", state.c_str());

    // The target is a whole version at every moment: on a volume with hard links the staged
    // copy replaces it in one step.
    EXPECT_TRUE(atTarget == "old" || atTarget == "new") << state;
    // Both versions are kept whole until the new one has started; from then on it is at the target.
    const bool oldIntact = atTarget == "old" || atBackup == "old";
    const bool newIntact = atTarget == "new" || atStaging == "new" || atNewPath == "new";
    EXPECT_TRUE((oldIntact && newIntact) || (newVersionStarted && atTarget == "new")) << state;
    endChildrenOf(updater);  // the new version, or the interpreter that removes the updater
    DeleteFileW(newVersionReportFile.c_str());
  }
}

TEST_F(UpdateRun, RunEndedDuringItsCopyThenARunWithoutTheDownloadKeepTheOldVersion) {
  const std::string oldVersion = largeProgram(version1, 3);
  const std::string newVersion = largeProgram(version1, 5);
  const auto stagedBytes = [&] {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(staging.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
  };

  // The first run is ended once its staged copy has begun. The copy is quick: try again when
  // the moment was missed.
  bool endedDuringTheCopy = false;
  for (int attempt = 0; attempt < 5 && !endedDuringTheCopy; ++attempt) {
    writeFile(target, oldVersion);
    writeFile(newExe, newVersion);
    DeleteFileW(staging.c_str());
    StartedProcess first = startUpdater({L"0", newExe, target});
    const ULONGLONG deadline = GetTickCount64() + 20000;
    while (stagedBytes() == 0 && GetTickCount64() < deadline) Sleep(1);
    TerminateProcess(first.handle.get(), 1);
    ASSERT_EQ(WaitForSingleObject(first.handle.get(), 10000), WAIT_OBJECT_0);
    endChildrenOf(first);
    const DWORD staged = stagedBytes();
    endedDuringTheCopy = staged > 0 && staged < newVersion.size();
  }
  ASSERT_TRUE(endedDuringTheCopy) << "no run was ended during its copy";
  ASSERT_TRUE(readFile(target) == oldVersion);

  // The second finds the download gone.
  DeleteFileW(newExe.c_str());
  DeleteFileW(logFile.c_str());
  const Result second = update();

  EXPECT_EQ(second.exitCode, 1u);
  const Lines lines = messages(second.log);
  ASSERT_EQ(lines.size(), 2u) << second.log;
  EXPECT_EQ(lines[1], utf8(L"复制新版本失败: open " + newExe + L": " + systemMessage(ERROR_FILE_NOT_FOUND) + L", 尝试恢复备份"));
  EXPECT_TRUE(readFile(target) == oldVersion);
}

TEST_F(UpdateRunWithHost, TwoRunsForOneTargetUpdateItOnce) {
  // A host that asked twice: both runs start while it still runs, and overlap.
  StartedProcess host = startProbeHost(1500);
  const std::wstring pid = std::to_wstring(host.pid);
  StartedProcess first = startUpdater({pid, newExe, target}, freshUpdater());
  StartedProcess second = startUpdater({pid, newExe, target}, freshUpdater());
  const DWORD codes[] = {waitForExit(first, 60s), waitForExit(second, 60s)};
  waitForExit(host, 5s);

  EXPECT_EQ(codes[0] + codes[1], 1u) << "one run updates, the other is refused";
  const Lines lines = messages(readFile(logFile));
  const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("启动新版本..."), 1) << readFile(logFile);
  EXPECT_EQ(count("更新完成!"), 1) << readFile(logFile);
  EXPECT_EQ(count(utf8(L"另一个更新正在进行, 已取消更新: " + target)), 1) << readFile(logFile);
  EXPECT_EQ(readFile(target), version2);
  EXPECT_FALSE(fileExists(backup));
  EXPECT_FALSE(fileExists(staging));
  EXPECT_FALSE(fileExists(newExe));
  waitForNewVersionToEnd();
}

}  // namespace
