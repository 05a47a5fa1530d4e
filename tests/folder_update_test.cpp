// Runs the real updater.exe on an application in the version-folder layout (tests/layout_app):
// App.exe beside the folder of its version, which its manifest names. Version 1 is installed; the
// new version comes as a folder, the new root, holding its App.exe beside its version folder.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "command_line.h"
#include "file_ops.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Report = std::map<std::string, std::string>;

class FolderUpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::wstring& folder : {temp, reports, tools}) makeFolder(folder);
    install(L"v1");
  }

  static std::wstring layout(const std::wstring& path) { return buildFolder() + L"\\layout\\" + path; }

  // Version 1 and nothing else in the application's folder. The version an earlier run started
  // may still be ending, its files mapped.
  void install(const std::wstring& build) {
    ASSERT_TRUE(waitUntil(
        [&] {
          removeTree(root);
          return !fileExists(root);
        },
        10s));
    makeFolder(root);
    copyTree(layout(build + L"\\App.exe"), target);
    copyTree(layout(build + L"\\App.1.0.0.0"), oldFolder);
  }

  // A new root holding the build `name`'s executable and version folder.
  void makeNewRoot(const std::wstring& build) {
    removeTree(newRoot);
    makeFolder(newRoot);
    copyTree(layout(build + L"\\App.exe"), newRoot + L"\\App.exe");
    copyTree(layout(build + L"\\App.2.0.0.0"), newRoot + L"\\App.2.0.0.0");
  }

  StartedProcess startUpdater(const std::wstring& newVersion, std::map<std::wstring, std::wstring> environment = {}) {
    const std::wstring updater = tools + L"\\updater-" + std::to_wstring(++copies) + L".exe";
    copyExisting(buildFolder() + L"\\updater.exe", updater);
    environment.emplace(L"TMP", temp);
    environment.emplace(L"TEMP", temp);
    environment.emplace(L"PROBE_REPORT_DIR", reports);
    DeleteFileW(logFile.c_str());
    DeleteFileW(report.c_str());
    return startProcess(updater, buildCommandLine(updater, {L"0", newVersion, target}),
                        {environment, scratch.path(), scratch / L"output.txt"});
  }

  // Runs an update to the new root; the exit status, and the log's messages.
  std::pair<DWORD, std::vector<std::string>> update(std::map<std::wstring, std::wstring> environment = {},
                                                    const std::wstring& newVersion = L"") {
    const StartedProcess updater = startUpdater(newVersion.empty() ? newRoot : newVersion, std::move(environment));
    const DWORD exitCode = waitForExit(updater, 90s);
    std::vector<std::string> messages;
    for (const std::string& line : splitLines(readFile(logFile))) messages.push_back(line.substr(22));
    noteInternalStartFailure(readFile(logFile));
    return {exitCode, messages};
  }

  // Starts the installed application and returns what it reported.
  Report startTheApplication() {
    DeleteFileW(report.c_str());
    const StartedProcess app = startProcess(target, L"App.exe", {{{L"PROBE_REPORT_DIR", reports}}, root, L""});
    waitForExit(app, 10s);
    return readReport(report);
  }

  // What a whole version `major` reports: every part from its own folder.
  Report whole(int major) const {
    const std::wstring version = std::to_wstring(major) + L".0.0.0";
    const std::wstring folder = root + L"\\App." + version;
    return {{"app", toUtf8(version)},
            {"core", toUtf8(version + L" " + folder + L"\\core.dll")},
            {"plug", toUtf8(L"plug " + folder + L"\\plug.dll")},
            {"extra", toUtf8(version + L" " + folder + L"\\plugins\\extra.dll")},
            {"data", "the same data in every version"}};
  }

  // What the application's folder holds, by name.
  std::vector<std::wstring> rootEntries() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((root + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      if (std::wstring_view(found.cFileName) != L"." && std::wstring_view(found.cFileName) != L"..") {
        names.push_back(found.cFileName);
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
  }

  // How many processes run from a program in the application's folder; with `end`, each is ended.
  int processesRunningHere(bool end = false) const {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      const ProcessHandle process(
          OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
      wchar_t image[1024];
      DWORD length = 1024;
      if (process.valid() && QueryFullProcessImageNameW(process.get(), 0, image, &length) &&
          std::wstring_view(image, length).starts_with(root + L"\\")) {
        ++count;
        if (end) TerminateProcess(process.get(), 1);
      }
    }
    CloseHandle(snapshot);
    return count;
  }

  std::vector<std::wstring> onlyVersion(int major) const {
    return {L"App." + std::to_wstring(major) + L".0.0.0", L"App.exe"};
  }

  std::string started() const {
    return toUtf8(L"更新器启动 - PID: 0, 新文件: " + newRoot + L", 目标: " + target);
  }

  ScratchFolder scratch{L"folder-run"};
  const std::wstring temp = scratch / L"temp";
  const std::wstring logFile = temp + L"\\quillmere-updater.log";
  const std::wstring reports = scratch / L"reports";
  const std::wstring report = reports + L"\\App-report.txt";
  const std::wstring tools = scratch / L"tools";
  const std::wstring root = scratch / L"Demo App";
  const std::wstring target = root + L"\\App.exe";
  const std::wstring oldFolder = root + L"\\App.1.0.0.0";
  const std::wstring newFolder = root + L"\\App.2.0.0.0";
  const std::wstring newRoot = scratch / L"download";
  int copies = 0;
};

TEST_F(FolderUpdateRun, SwitchesTheWholeApplicationAndLeavesNothingBehind) {
  makeNewRoot(L"v2");
  const FileIdentity unchanged[] = {locate(oldFolder + L"\\plug.dll").file, locate(oldFolder + L"\\data.txt").file};

  const auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(messages, (std::vector<std::string>{started(), "新版本已复制", "启动新版本...", "更新完成!"}));
  // The version the run started, and the one that starts from now on.
  EXPECT_EQ(readReport(report), whole(2));
  EXPECT_EQ(startTheApplication(), whole(2));
  // The unchanged files are the ones version 1 had, under a second name; the changed ones are new.
  EXPECT_TRUE(locate(newFolder + L"\\plug.dll").file == unchanged[0]);
  EXPECT_TRUE(locate(newFolder + L"\\data.txt").file == unchanged[1]);
  EXPECT_TRUE(sameTree(newFolder, layout(L"v2\\App.2.0.0.0")));
  // No backup, no staging, no version 1, no download.
  EXPECT_EQ(rootEntries(), onlyVersion(2));
  EXPECT_FALSE(fileExists(newRoot));
}

TEST_F(FolderUpdateRun, NewVersionThatFailsGivesTheWholeOldVersionBack) {
  const struct {
    const char* what;
    std::wstring build;
    std::function<void()> change;  // to the new root
    std::map<std::wstring, std::wstring> environment;
  } cases[] = {
      {"crashes at its start", L"v2crash", [] {}, {}},
      {"misses a DLL its folder lists", L"v2", [&] { DeleteFileW((newRoot + L"\\App.2.0.0.0\\core.dll").c_str()); }, {}},
      {"ends with status 1", L"v2", [] {}, {{L"LAYOUT_EXIT_CODE", L"1"}}},
  };
  for (const auto& c : cases) {
    install(L"v1");
    makeNewRoot(c.build);
    c.change();
    const auto [exitCode, messages] = update(c.environment);
    EXPECT_EQ(exitCode, 1u) << c.what;
    ASSERT_EQ(messages.size(), 5u) << c.what;
    EXPECT_EQ(messages[3].substr(0, messages[3].find(':')), "启动新版本失败") << c.what;
    EXPECT_EQ(messages[4], "已恢复旧版本") << c.what;
    // Version 1 as it was, and nothing of version 2 beside it; the download stays.
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;  // programs: no byte dump
    EXPECT_TRUE(sameTree(oldFolder, layout(L"v1\\App.1.0.0.0"))) << c.what;
    EXPECT_EQ(rootEntries(), onlyVersion(1)) << c.what;
    EXPECT_EQ(startTheApplication(), whole(1)) << c.what;
    EXPECT_TRUE(fileExists(newRoot + L"\\App.exe")) << c.what;
    EXPECT_TRUE(fileExists(newRoot + L"\\App.2.0.0.0\\plug.dll")) << c.what;
  }
}

TEST_F(FolderUpdateRun, NewRootWhoseExecutableNamesNoFolderUpdatesTheExecutableAlone) {
  // An application of one executable, given a new root that also holds other things.
  removeTree(root);
  makeFolder(root);
  copyTree(probeAppPath(), target);
  makeFolder(newRoot);
  const std::string version2 = readFile(probeAppPath()) + "version 2";
  writeFile(newRoot + L"\\App.exe", version2);
  writeFile(newRoot + L"\\notes.txt", "the user's");
  copyTree(layout(L"v2\\App.2.0.0.0"), newRoot + L"\\App.2.0.0.0");  // named by no executable

  const auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(readFile(target) == version2);
  EXPECT_EQ(rootEntries(), std::vector<std::wstring>{L"App.exe"});
  EXPECT_FALSE(fileExists(newRoot + L"\\App.exe"));
  EXPECT_EQ(readFile(newRoot + L"\\notes.txt"), "the user's");
  EXPECT_TRUE(sameTree(newRoot + L"\\App.2.0.0.0", layout(L"v2\\App.2.0.0.0")));
}

TEST_F(FolderUpdateRun, NewFileAloneTakesNoFolderFromAnywhere) {
  // The new executable as a file, its folder beside it and in the updater's current directory:
  // a file is updated alone, as it always was, and a version that names a folder it does not
  // have cannot start.
  const std::wstring download = scratch / L"download.exe";
  copyTree(layout(L"v2\\App.exe"), download);
  copyTree(layout(L"v2\\App.2.0.0.0"), scratch / L"App.2.0.0.0");

  const auto [exitCode, messages] = update({}, download);
  EXPECT_EQ(exitCode, 1u);
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[3].substr(0, messages[3].find(':')), "启动新版本失败");
  EXPECT_EQ(rootEntries(), onlyVersion(1));
  EXPECT_EQ(startTheApplication(), whole(1));
}

TEST_F(FolderUpdateRun, NewRootThatCannotBeInstalledIsRefusedAndChangesNothing) {
  const std::wstring withOtherFiles = newRoot + L"\\App.1.0.0.0";
  const struct {
    const char* what;
    std::function<void()> makeRoot;
    std::wstring newVersion;  // the new root passed; "" for newRoot
    std::wstring refusal;
  } cases[] = {
      {"without the executable", [&] { makeNewRoot(L"v2"); DeleteFileW((newRoot + L"\\App.exe").c_str()); }, L"",
       L"复制新版本失败: open " + newRoot + L"\\App.exe: " +
           systemMessageAbout(ERROR_FILE_NOT_FOUND, newRoot + L"\\App.exe") + L", 尝试恢复备份"},
      {"without the folder its executable names", [&] { makeNewRoot(L"v2"); removeTree(newRoot + L"\\App.2.0.0.0"); },
       L"", L"校验新版本失败: folder " + newRoot + L": the new executable names no version folder in it"},
      {"naming the installed version's folder, with other files in it",
       [&] {
         makeNewRoot(L"v2");
         removeTree(newRoot + L"\\App.2.0.0.0");
         copyTree(layout(L"v1\\App.exe"), newRoot + L"\\App.exe");
         copyTree(layout(L"v1\\App.1.0.0.0"), withOtherFiles);
         writeFile(withOtherFiles + L"\\data.txt", "other data");
       },
       L"", L"校验新版本失败: folder " + oldFolder + L": the installed version's folder holds other files than " +
               withOtherFiles},
      {"inside the installed version's folder",
       [&] {
         removeTree(newRoot);
         copyTree(layout(L"v2"), oldFolder + L"\\update");
       },
       oldFolder + L"\\update", L"新版本目录位于已安装版本的目录中, 已取消更新: " + oldFolder + L"\\update"},
      {"the application's own folder", [&] { removeTree(newRoot); }, root,
       L"新文件路径与目标路径相同, 已取消更新: " + target},
  };
  for (const auto& c : cases) {
    install(L"v1");
    c.makeRoot();
    const std::vector<std::wstring> before = rootEntries();
    const std::wstring newVersion = c.newVersion.empty() ? newRoot : c.newVersion;
    const auto [exitCode, messages] = update({}, newVersion);
    EXPECT_EQ(exitCode, 1u) << c.what;
    EXPECT_EQ(messages, (std::vector<std::string>{
                            toUtf8(L"更新器启动 - PID: 0, 新文件: " + newVersion + L", 目标: " + target), toUtf8(c.refusal)}))
        << c.what;
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;
    EXPECT_TRUE(sameTree(oldFolder + L"\\core.dll", layout(L"v1\\App.1.0.0.0\\core.dll"))) << c.what;
    EXPECT_EQ(rootEntries(), before) << c.what;
  }
}

TEST_F(FolderUpdateRun, SignedApplicationInstallsOnlyTheFilesItsInventoryLists) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed files are built by make_signed_apps.sh";
  const std::wstring signedFiles = buildFolder() + L"\\signed\\";
  for (const bool fileMore : {true, false}) {
    install(L"v1");
    copyTree(signedFiles + L"A-layout-v1.exe", target);
    makeNewRoot(L"v2");
    copyTree(signedFiles + L"A-layout-v2.exe", newRoot + L"\\App.exe");
    copyTree(signedFiles + L"A-inventory-v2.dll", newRoot + L"\\App.2.0.0.0\\inventory.dll");
    if (fileMore) writeFile(newRoot + L"\\App.2.0.0.0\\plugins\\more.dll", "not the publisher's");

    const auto [exitCode, messages] = update();
    if (fileMore) {
      EXPECT_EQ(exitCode, 1u);
      EXPECT_EQ(messages, (std::vector<std::string>{started(), toUtf8(L"校验新版本失败: inventory " + newFolder +
                                                                       L": plugins\\more.dll: not in the inventory")}));
      EXPECT_EQ(rootEntries(), onlyVersion(1));
      EXPECT_EQ(startTheApplication(), whole(1));
    } else {
      EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
      EXPECT_EQ(rootEntries(), onlyVersion(2));
      EXPECT_EQ(startTheApplication(), whole(2));
    }
  }
}

// Ended at random moments, a folder update leaves a whole version 1 or a whole version 2, and
// the next run (the host downloads the new version again) completes it with nothing left over.
TEST_F(FolderUpdateRun, EndedAtAnyMomentLeavesAWholeVersionAndTheNextRunCompletesIt) {
  std::mt19937 random(20261216);
  std::map<std::string, int> startedAs;
  int leftHanging = 0;
  // A large new file makes the staging take long enough to be ended in its middle too.
  const std::string large(8 << 20, 'n');
  for (int attempt = 0; attempt < 20; ++attempt) {
    install(L"v1");
    makeNewRoot(L"v2");
    writeFile(newRoot + L"\\App.2.0.0.0\\large.bin", large);
    // The run pauses half a second after the host has ended, then works for about a tenth.
    const StartedProcess updater = startUpdater(newRoot);
    Sleep(std::uniform_int_distribution<DWORD>(450, 750)(random));
    TerminateProcess(updater.handle.get(), 9);
    waitForExit(updater, 10s);
    // The new version it started ends by itself. Under Wine, a process whose creation was cut
    // short by its parent's end hangs at its start for ever, holding its file (it may show only
    // later); on Windows the process is created whole, in the probation job, or not at all.
    const auto noProcessLeft = [&](std::chrono::milliseconds wait) {
      if (waitUntil([&] { return processesRunningHere() == 0; }, wait)) return;
      ++leftHanging;
      processesRunningHere(true);
      if (!runsUnderWine()) ADD_FAILURE() << "attempt " << attempt << ": a process of the application was left running";
    };
    noProcessLeft(3s);

    std::wstring left;
    for (const std::wstring& name : rootEntries()) left += name + L" ";
    const Report afterKill = startTheApplication();
    const bool isVersion2 = afterKill == whole(2);
    std::printf("ended: %s-> starts as version %s\n", toUtf8(left).c_str(), isVersion2 ? "2" : "1");
    EXPECT_TRUE(isVersion2 || afterKill == whole(1)) << "attempt " << attempt << ": " << ::testing::PrintToString(afterKill);
    ++startedAs[isVersion2 ? "2" : "1"];

    makeNewRoot(L"v2");
    writeFile(newRoot + L"\\App.2.0.0.0\\large.bin", large);
    const auto [exitCode, messages] = update();
    EXPECT_EQ(exitCode, 0u) << "attempt " << attempt << ": " << ::testing::PrintToString(messages);
    EXPECT_EQ(startTheApplication(), whole(2)) << "attempt " << attempt;
    EXPECT_EQ(rootEntries(), onlyVersion(2)) << "attempt " << attempt;
    EXPECT_FALSE(fileExists(newRoot)) << "attempt " << attempt;
    // A run ended while it started the new version leaves no process of it behind (one left
    // suspended at its birth would hold the application's file for ever).
    noProcessLeft(10s);
  }
  std::printf("after a kill, the application started as version 1 %d times, as version 2 %d times; %d kills left "
              "a process hanging at its start\n",
              startedAs["1"], startedAs["2"], leftHanging);
}

TEST_F(FolderUpdateRun, FolderStillInUseIsRemovedByALaterRun) {
  // A second window of version 1 keeps running from its folder through the update.
  makeNewRoot(L"v2");
  const StartedProcess secondWindow =
      startProcess(target, L"App.exe", {{{L"PROBE_REPORT_DIR", scratch.path()}, {L"PROBE_LINGER_MS", L"60000"}}, root, L""});
  ASSERT_TRUE(waitUntil([&] { return fileExists(scratch / L"App-report.txt"); }, 10s));

  const auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(startTheApplication(), whole(2));
  // Windows refuses to rename a folder that holds a file in use: version 1's stays whole. Wine
  // renames it aside anyway and cannot delete the files mapped in it, so some stay there.
  if (!runsUnderWine()) EXPECT_TRUE(sameTree(oldFolder, layout(L"v1\\App.1.0.0.0")));
  std::printf("with version 1 still running, its folder left: %s\n",
              toUtf8(fileExists(oldFolder) ? L"whole" : fileExists(oldFolder + L".partial") ? L"renamed aside" : L"none")
                  .c_str());

  TerminateProcess(secondWindow.handle.get(), 0);
  waitForExit(secondWindow, 10s);
  makeNewRoot(L"v2");
  const auto [laterExitCode, laterMessages] = update();
  EXPECT_EQ(laterExitCode, 0u) << ::testing::PrintToString(laterMessages);
  EXPECT_EQ(rootEntries(), onlyVersion(2));
  EXPECT_EQ(startTheApplication(), whole(2));
}

}  // namespace
