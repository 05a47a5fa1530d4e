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
#include "paths.h"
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

  // A new root holding the build `name`'s executable and version folder, with its inventory.
  void makeNewRoot(const std::wstring& build) {
    removeTree(newRoot);
    makeFolder(newRoot);
    copyTree(layout(build + L"\\App.exe"), newRoot + L"\\App.exe");
    copyTree(layout(build + L"\\App.2.0.0.0"), newRoot + L"\\App.2.0.0.0");
    writeInventory(newRoot + L"\\App.2.0.0.0");
  }

  StartedProcess startUpdater(const std::wstring& newVersion, std::map<std::wstring, std::wstring> environment = {}) {
    const std::wstring updater = tools + L"\\updater-" + std::to_wstring(++copies) + L".exe";
    copyExisting(buildFolder() + L"\\updater.exe", updater);
    environment.emplace(L"TMP", temp);
    environment.emplace(L"TEMP", temp);
    environment.emplace(L"PROBE_REPORT_DIR", reports);
    DeleteFileW(logFile.c_str());
    DeleteFileW(report.c_str());
    return startProcess(updater, buildCommandLine(updater, {pid, newVersion, target}),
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

  // What a whole version `major` reports: every part from its own folder, each of `version`
  // (its own, where it is a build of its own).
  Report whole(int major, std::wstring version = L"") const {
    const std::wstring folder = root + L"\\App." + std::to_wstring(major) + L".0.0.0";
    if (version.empty()) version = std::to_wstring(major) + L".0.0.0";
    return {{"app", toUtf8(version)},
            {"core", toUtf8(version + L" " + folder + L"\\core.dll")},
            {"plug", toUtf8(L"plug " + folder + L"\\plug.dll")},
            {"extra", toUtf8(version + L" " + folder + L"\\plugins\\extra.dll")},
            {"data", "the same data in every version"}};
  }

  // What the application's folder holds, by name.
  std::vector<std::wstring> rootEntries() const { return namesIn(root); }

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

  std::string started(const std::wstring& newVersion = L"") const {
    return toUtf8(L"更新器启动 - PID: " + pid + L", 新文件: " + (newVersion.empty() ? newRoot : newVersion) + L", 目标: " + target);
  }

  // A new root holding version 2's files as version `major`: its folder App.<major>.0.0.0, named by
  // its executable, with its inventory.
  void makeNewRootAs(int major) {
    const std::wstring name = L"App." + std::to_wstring(major) + L".0.0.0";
    removeTree(newRoot);
    makeFolder(newRoot);
    copyTree(layout(L"v2\\App.exe"), newRoot + L"\\App.exe");
    replaceManifest(newRoot + L"\\App.exe", manifestNaming({name}));
    copyTree(layout(L"v2\\App.2.0.0.0"), newRoot + L"\\" + name);
    DeleteFileW((newRoot + L"\\" + name + L"\\App.2.0.0.0.manifest").c_str());
    std::string manifest = readFile(layout(L"v2\\App.2.0.0.0\\App.2.0.0.0.manifest"));
    manifest.replace(manifest.find("App.2.0.0.0"), 11, toUtf8(name));
    writeFile(newRoot + L"\\" + name + L"\\" + name + L".manifest", manifest);
    writeInventory(newRoot + L"\\" + name);
  }

  // Leaves out of the new root the files of its version folder at `paths`: a sparse new root,
  // which holds only what changed.
  void omitFromNewRoot(const std::vector<std::wstring>& paths) {
    for (const std::wstring& path : paths) ASSERT_TRUE(DeleteFileW((newRoot + L"\\App.2.0.0.0\\" + path).c_str()));
  }

  static FileIdentity identity(const std::wstring& path) { return locate(path).file; }

  // The log's lines that name what the run left for the next one.
  static std::vector<std::string> leftForLater(const std::vector<std::string>& messages) {
    std::vector<std::string> left;
    for (const std::string& message : messages) {
      if (message.starts_with(toUtf8(L"将在下次更新时删除: "))) left.push_back(message);
    }
    return left;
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
  std::wstring pid = L"0";  // the host's, as the updater is given it
  int copies = 0;
};

TEST_F(FolderUpdateRun, SwitchesTheWholeApplicationAndLeavesNothingBehind) {
  makeNewRoot(L"v2");
  const std::wstring expected = scratch / L"expected";
  copyTree(newRoot + L"\\App.2.0.0.0", expected);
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
  EXPECT_TRUE(sameTree(newFolder, expected));
  // No backup, no staging, no version 1, no download.
  EXPECT_EQ(rootEntries(), onlyVersion(2));
  EXPECT_FALSE(fileExists(newRoot));
}

TEST_F(FolderUpdateRun, NewVersionThatFailsGivesTheWholeOldVersionBack) {
  const std::string version1Data = readFile(layout(L"v1\\App.1.0.0.0\\data.txt"));
  const struct {
    const char* what;
    std::wstring build;
    std::map<std::wstring, std::wstring> environment;
  } cases[] = {
      {"crashes at its start", L"v2crash", {}},
      {"ends with status 1", L"v2", {{L"LAYOUT_EXIT_CODE", L"1"}}},
      // Its data file is one file with version 1's: version 1 must come back byte for byte.
      {"writes its data file, then ends with status 1", L"v2", {{L"LAYOUT_EXIT_CODE", L"1"}, {L"LAYOUT_WRITE_DATA", L"v2 was here"}}},
  };
  for (const auto& c : cases) {
    install(L"v1");
    makeNewRoot(c.build);
    const auto [exitCode, messages] = update(c.environment);
    EXPECT_EQ(exitCode, 1u) << c.what;
    ASSERT_EQ(messages.size(), 5u) << c.what << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[3].substr(0, messages[3].find(':')), "启动新版本失败") << c.what;
    EXPECT_EQ(messages[4], "已恢复旧版本") << c.what;
    // Version 1 as it was, and nothing of version 2 beside it; the download stays.
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;  // programs: no byte dump
    EXPECT_EQ(rootEntries(), onlyVersion(1)) << c.what;
    EXPECT_TRUE(fileExists(newRoot + L"\\App.exe")) << c.what;
    EXPECT_TRUE(fileExists(newRoot + L"\\App.2.0.0.0\\plug.dll")) << c.what;
    if (!c.environment.contains(L"LAYOUT_WRITE_DATA")) {
      EXPECT_TRUE(sameTree(oldFolder, layout(L"v1\\App.1.0.0.0"))) << c.what;
      EXPECT_EQ(startTheApplication(), whole(1)) << c.what;
      continue;
    }
    // The file was read-only to the new version. Windows refuses the write; Wine lets root write a
    // read-only file, so there the old version gets the change, as any program running as root could make it.
    EXPECT_TRUE(GetFileAttributesW((oldFolder + L"\\data.txt").c_str()) & FILE_ATTRIBUTE_READONLY) << c.what;
    const std::string write = readReport(report)["write"];
    if (!runsUnderWine()) {
      EXPECT_EQ(write, "refused") << c.what;
    }
    if (write == "refused") {
      EXPECT_EQ(readFile(oldFolder + L"\\data.txt"), version1Data) << c.what;
    }
    std::printf("a new version on probation wrote its data file: %s\n", write.c_str());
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

// Refused before anything an executable names changes: the application's folder holds what it held.
TEST_F(FolderUpdateRun, NewRootThatCannotBeInstalledIsRefusedAndChangesNothing) {
  const std::wstring withOtherFiles = newRoot + L"\\App.1.0.0.0";
  const std::wstring source = newRoot + L"\\App.2.0.0.0";
  const auto naming = [&](const std::wstring& name) {
    makeNewRoot(L"v2");
    replaceManifest(newRoot + L"\\App.exe", manifestNaming({name}));
  };
  FileHandle held;  // a program of the user's holding a file
  const struct {
    const char* what;
    std::function<void()> makeRoot;
    std::wstring refusal;
    std::wstring newVersion;  // the new root passed; "" for newRoot
  } cases[] = {
      {"without the executable", [&] { makeNewRoot(L"v2"); DeleteFileW((newRoot + L"\\App.exe").c_str()); },
       L"复制新版本失败: open " + newRoot + L"\\App.exe: " +
           systemMessageAbout(ERROR_FILE_NOT_FOUND, newRoot + L"\\App.exe") + L", 尝试恢复备份"},
      {"without the folder its executable names", [&] { makeNewRoot(L"v2"); removeTree(source); },
       L"校验新版本失败: folder " + newRoot + L": the new executable names no version folder in it"},
      {"without its inventory", [&] { makeNewRoot(L"v2"); DeleteFileW((source + L"\\inventory.dll").c_str()); },
       L"校验新版本失败: inventory " + source + L"\\inventory.dll: missing"},
      {"without a DLL its assembly manifest lists, in the inventory too",
       [&] {
         makeNewRoot(L"v2");
         DeleteFileW((source + L"\\core.dll").c_str());
         writeInventory(source);
       },
       L"校验新版本失败: inventory " + source + L": core.dll: missing"},
      {"with a file its inventory lists missing (a DLL loaded late, say)",
       [&] { makeNewRoot(L"v2"); DeleteFileW((source + L"\\plugins\\extra.dll").c_str()); },
       L"校验新版本失败: inventory " + newFolder + L": plugins\\extra.dll: missing"},
      {"with a file cut short",
       [&] {
         makeNewRoot(L"v2");
         writeFile(source + L"\\core.dll", readFile(source + L"\\core.dll").substr(0, 1000));
       },
       L"校验新版本失败: inventory " + newFolder + L": core.dll: another size or content than the inventory's"},
      {"naming its folder with a trailing dot", [&] { naming(L"App.2.0.0.0."); },
       L"校验新版本失败: folder " + newRoot + L"\\App.2.0.0.0.: not a folder of that name"},
      {"naming its folder with a trailing space", [&] { naming(L"App.2.0.0.0 "); },
       L"校验新版本失败: folder " + newRoot + L"\\App.2.0.0.0 : not a folder of that name"},
      {"naming the installed folder's short name",
       [&] {
         wchar_t shortPath[MAX_PATH];
         GetShortPathNameW(oldFolder.c_str(), shortPath, MAX_PATH);
         const std::wstring shortName(lastPartOf(shortPath));
         naming(shortName);
         ASSERT_TRUE(MoveFileW(source.c_str(), (newRoot + L"\\" + shortName).c_str()));
         writeInventory(newRoot + L"\\" + shortName);
       },
       L""},  // filled in below: the short name is the system's
      {"naming a folder of the user's",
       [&] {
         makeFolder(root + L"\\Data");
         writeFile(root + L"\\Data\\notes.txt", "the user's");
         naming(L"Data");
         ASSERT_TRUE(MoveFileW(source.c_str(), (newRoot + L"\\Data").c_str()));
         writeInventory(newRoot + L"\\Data");
       },
       L"校验新版本失败: folder " + root + L"\\Data: taken by something that is not this application's"},
      {"named like a plain folder of the user's",
       [&] {
         makeNewRoot(L"v2");
         makeFolder(newFolder);
         writeFile(newFolder + L"\\notes.txt", "the user's");
       },
       L"校验新版本失败: folder " + newFolder + L": taken by something that is not this application's"},
      {"named like a file of the user's", [&] { makeNewRoot(L"v2"); writeFile(newFolder, "the user's"); },
       L"校验新版本失败: folder " + newFolder + L": taken by something that is not this application's"},
      {"beside a program that cannot be read",
       [&] {
         makeNewRoot(L"v2");
         copyTree(layout(L"v1\\App.exe"), root + L"\\Tool.exe");
         held.reset(CreateFileW((root + L"\\Tool.exe").c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
       },
       L"校验新版本失败: open " + root + L"\\Tool.exe: " + systemMessage(ERROR_SHARING_VIOLATION)},
      {"naming the installed version's folder, with other files in it",
       [&] {
         makeNewRoot(L"v2");
         removeTree(source);
         copyTree(layout(L"v1\\App.exe"), newRoot + L"\\App.exe");
         copyTree(layout(L"v1\\App.1.0.0.0"), withOtherFiles);
         writeFile(withOtherFiles + L"\\data.txt", "other data");
         writeInventory(withOtherFiles);
       },
       L"校验新版本失败: folder " + oldFolder + L": the installed version's folder holds other files than " +
           withOtherFiles},
      {"inside the installed version's folder",
       [&] {
         removeTree(newRoot);
         copyTree(layout(L"v2"), oldFolder + L"\\update");
       },
       L"新版本目录位于已安装版本的目录中, 已取消更新: " + oldFolder + L"\\update", oldFolder + L"\\update"},
      {"the application's own folder", [&] { removeTree(newRoot); }, L"新文件路径与目标路径相同, 已取消更新: " + target, root},
  };
  for (const auto& c : cases) {
    install(L"v1");
    c.makeRoot();
    std::wstring refusal = c.refusal;
    if (refusal.empty()) {  // the short name
      wchar_t shortPath[MAX_PATH];
      GetShortPathNameW(oldFolder.c_str(), shortPath, MAX_PATH);
      refusal = L"校验新版本失败: folder " + root + L"\\" + std::wstring(lastPartOf(shortPath)) +
                L": taken by something that is not this application's";
    }
    const std::vector<std::wstring> before = rootEntries();
    const std::wstring newVersion = c.newVersion.empty() ? newRoot : c.newVersion;
    const auto [exitCode, messages] = update({}, newVersion);
    held.reset();
    EXPECT_EQ(exitCode, 1u) << c.what;
    EXPECT_EQ(messages, (std::vector<std::string>{started(newVersion), toUtf8(refusal)})) << c.what;
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;  // programs: no byte dump
    EXPECT_TRUE(sameTree(oldFolder + L"\\core.dll", layout(L"v1\\App.1.0.0.0\\core.dll"))) << c.what;
    EXPECT_EQ(rootEntries(), before) << c.what;
    EXPECT_EQ(startTheApplication(), whole(1)) << c.what;
    for (const std::wstring& users : {root + L"\\Data\\notes.txt", newFolder + L"\\notes.txt", newFolder}) {
      if (fileExists(users) && !(GetFileAttributesW(users.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
        EXPECT_EQ(readFile(users), "the user's") << c.what;
      }
    }
  }
}

TEST_F(FolderUpdateRun, SignedApplicationInstallsOnlyWhatItsPublisherSigned) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed files are built by make_signed_apps.sh";
  const std::wstring signedFiles = buildFolder() + L"\\signed\\";
  const struct {
    const char* what;
    std::function<void()> change;  // to the new root
    std::wstring refusal;          // "" when it is installed
  } cases[] = {
      {"as signed", [] {}, L""},
      {"only what changed, as signed", [&] { omitFromNewRoot({L"plug.dll", L"data.txt"}); }, L""},
      {"a file changed after its inventory was signed",
       [&] {
         std::string core = readFile(newRoot + L"\\App.2.0.0.0\\core.dll");
         core.back() ^= 1;
         writeFile(newRoot + L"\\App.2.0.0.0\\core.dll", core);
       },
       L"校验新版本失败: inventory " + newFolder + L": core.dll: another size or content than the inventory's"},
      // Refused on the executable's signature before anything beside the target is looked at.
      {"an unsigned executable naming the installed folder's name with a trailing dot",
       [&] {
         copyTree(layout(L"v2\\App.exe"), newRoot + L"\\App.exe");
         replaceManifest(newRoot + L"\\App.exe", manifestNaming({L"App.1.0.0.0."}));
       },
       L"校验新版本失败: signature " + target + L".partial: " + systemMessage(TRUST_E_NOSIGNATURE)},
  };
  for (const auto& c : cases) {
    install(L"v1");
    copyTree(signedFiles + L"A-layout-v1.exe", target);
    makeNewRoot(L"v2");
    copyTree(signedFiles + L"A-layout-v2.exe", newRoot + L"\\App.exe");
    copyTree(signedFiles + L"A-inventory-v2.dll", newRoot + L"\\App.2.0.0.0\\inventory.dll");
    c.change();

    const auto [exitCode, messages] = update();
    if (!c.refusal.empty()) {
      EXPECT_EQ(exitCode, 1u) << c.what;
      EXPECT_EQ(messages, (std::vector<std::string>{started(), toUtf8(c.refusal)})) << c.what;
      EXPECT_EQ(rootEntries(), onlyVersion(1)) << c.what;
      EXPECT_EQ(startTheApplication(), whole(1)) << c.what;
    } else {
      EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
      EXPECT_EQ(rootEntries(), onlyVersion(2)) << c.what;
      EXPECT_EQ(startTheApplication(), whole(2)) << c.what;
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
  // Every other attempt, the new root holds only what changed: the rest is the installed version's.
  bool sparse = false;
  const auto makeLargeNewRoot = [&] {
    makeNewRoot(L"v2");
    writeFile(newRoot + L"\\App.2.0.0.0\\large.bin", large);
    writeInventory(newRoot + L"\\App.2.0.0.0");
    if (sparse) omitFromNewRoot({L"plug.dll", L"data.txt"});
  };
  for (int attempt = 0; attempt < 20; ++attempt) {
    sparse = attempt % 2 == 1;
    install(L"v1");
    if (sparse) writeInventory(oldFolder);
    makeLargeNewRoot();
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
    std::printf("ended%s: %s-> starts as version %s\n", sparse ? " (sparse)" : "", toUtf8(left).c_str(),
                isVersion2 ? "2" : "1");
    EXPECT_TRUE(isVersion2 || afterKill == whole(1)) << "attempt " << attempt << ": " << ::testing::PrintToString(afterKill);
    ++startedAs[isVersion2 ? "2" : "1"];

    makeLargeNewRoot();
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
  // A scanner holds a file of version 1's folder through the update (without delete sharing, as
  // Windows also treats the DLLs that a running program maps).
  makeNewRoot(L"v2");
  FileHandle scanner(CreateFileW((oldFolder + L"\\plugins\\extra.dll").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(startTheApplication(), whole(2));
  // What cannot go yet is named in the log, and recorded for the next run.
  EXPECT_EQ(leftForLater(messages), std::vector<std::string>{toUtf8(L"将在下次更新时删除: " + oldFolder)});
  EXPECT_EQ(rootEntries(), (std::vector<std::wstring>{L"App.1.0.0.0", L"App.2.0.0.0", L"App.exe", L"App.exe.leftovers"}));
  scanner.reset();
  makeNewRootAs(3);
  std::tie(exitCode, messages) = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_FALSE(fileExists(oldFolder));

  // A second window of the old version runs from its file through the update: the old file stays
  // as the backup, and so does the folder it names, until a later run.
  install(L"v1");
  makeNewRoot(L"v2");
  const StartedProcess secondWindow =
      startProcess(target, L"App.exe", {{{L"PROBE_REPORT_DIR", scratch.path()}, {L"PROBE_LINGER_MS", L"60000"}}, root, L""});
  ASSERT_TRUE(waitUntil([&] { return fileExists(scratch / L"App-report.txt"); }, 10s));
  std::tie(exitCode, messages) = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(startTheApplication(), whole(2));
  EXPECT_EQ(rootEntries(), (std::vector<std::wstring>{L"App.1.0.0.0", L"App.2.0.0.0", L"App.exe", L"App.exe.bak"}));
  TerminateProcess(secondWindow.handle.get(), 0);
  waitForExit(secondWindow, 10s);
  makeNewRootAs(3);
  std::tie(exitCode, messages) = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_FALSE(fileExists(oldFolder));
  EXPECT_FALSE(fileExists(target + L".bak"));
}

// The new version runs on while the updater cleans up, and maps the DLLs that it shares with the
// old version: their names in the old folder cannot go until it has ended (Windows and Wine alike
// refuse to delete any name of a file mapped as a program's image). The next update removes them
// before its new version starts, whatever else has happened since.
TEST_F(FolderUpdateRun, OldVersionsGoByTheNextUpdate) {
  const std::map<std::wstring, std::wstring> staysRunning = {{L"PROBE_LINGER_MS", L"4000"}};
  std::wstring previous = oldFolder;
  for (int major = 2; major <= 4; ++major) {
    makeNewRootAs(major);
    const auto [exitCode, messages] = update(staysRunning);
    EXPECT_EQ(exitCode, 0u) << major << ::testing::PrintToString(messages);
    const std::wstring installed = root + L"\\App." + std::to_wstring(major) + L".0.0.0";
    // At most the version just replaced is left, and named; none before it.
    std::vector<std::wstring> expected = {L"App." + std::to_wstring(major) + L".0.0.0", L"App.exe"};
    if (fileExists(previous)) {
      expected = {std::wstring(lastPartOf(previous)), expected.front(), L"App.exe", L"App.exe.leftovers"};
      EXPECT_EQ(leftForLater(messages), std::vector<std::string>{toUtf8(L"将在下次更新时删除: " + previous)}) << major;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rootEntries(), expected) << major;
    EXPECT_TRUE(waitUntil([&] { return processesRunningHere() == 0; }, 10s));
    previous = installed;
  }
}

// A failed attempt whose folder cannot go at once (another instance of the old version maps a
// DLL that it shares with it) does not stand in the way of the next attempt.
TEST_F(FolderUpdateRun, FailedAttemptNeverBlocksALaterOne) {
  const StartedProcess secondWindow =
      startProcess(target, L"App.exe", {{{L"PROBE_REPORT_DIR", scratch.path()}, {L"PROBE_LINGER_MS", L"60000"}}, root, L""});
  ASSERT_TRUE(waitUntil([&] { return fileExists(scratch / L"App-report.txt"); }, 10s));
  makeNewRoot(L"v2crash");
  const auto [failedExitCode, failedMessages] = update();
  EXPECT_EQ(failedExitCode, 1u) << ::testing::PrintToString(failedMessages);

  makeNewRoot(L"v2");
  const auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(startTheApplication(), whole(2));

  TerminateProcess(secondWindow.handle.get(), 0);
  waitForExit(secondWindow, 10s);
  makeNewRootAs(3);
  const auto [laterExitCode, laterMessages] = update();
  EXPECT_EQ(laterExitCode, 0u) << ::testing::PrintToString(laterMessages);
  // Version 3 alone, but for version 2's folder, which it may still map as it ends.
  for (const std::wstring& name : rootEntries()) {
    EXPECT_TRUE(name == L"App.3.0.0.0" || name == L"App.exe" || name == L"App.2.0.0.0" || name == L"App.exe.leftovers")
        << toUtf8(name) << "\n" << ::testing::PrintToString(failedMessages) << "\n" << ::testing::PrintToString(messages)
        << "\n" << ::testing::PrintToString(laterMessages);
  }
  EXPECT_EQ(startTheApplication(), whole(3, L"2.0.0.0"));
}

// A link is never followed to remove what it leads to: not one planted in the download, not the
// download's version folder replaced by one while the new version is on probation.
TEST_F(FolderUpdateRun, LinksAreNeverFollowed) {
  const std::wstring outside = scratch / L"outside";
  makeFolder(outside);
  writeFile(outside + L"\\somebody's.txt", "somebody else's");
  makeNewRoot(L"v2");

  // The download's version folder is a link: not the folder its executable names.
  removeTree(newRoot + L"\\App.2.0.0.0");
  copyTree(layout(L"v2\\App.2.0.0.0"), outside + L"\\App.2.0.0.0");
  writeInventory(outside + L"\\App.2.0.0.0");
  if (!makeLink(outside + L"\\App.2.0.0.0", newRoot + L"\\App.2.0.0.0")) GTEST_SKIP() << "no symbolic links here";
  auto [exitCode, messages] = update();
  EXPECT_EQ(exitCode, 1u);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          started(), toUtf8(L"校验新版本失败: folder " + newRoot + L"\\App.2.0.0.0: not a folder of that name")}));
  EXPECT_TRUE(fileExists(outside + L"\\App.2.0.0.0\\core.dll"));
  EXPECT_TRUE(fileExists(outside + L"\\App.2.0.0.0\\inventory.dll"));

  // A file in the download that is a link to somebody's file: never read, never removed. (The
  // tests' own clean-up follows links: the folder linked to goes with the new root.)
  makeNewRoot(L"v2");
  ASSERT_TRUE(makeLink(outside + L"\\somebody's.txt", newRoot + L"\\App.2.0.0.0\\notes.txt"));
  std::tie(exitCode, messages) = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(readFile(outside + L"\\somebody's.txt"), "somebody else's");
  EXPECT_FALSE(fileExists(newFolder + L"\\notes.txt"));

  // The download's version folder replaced by a link to the installed one while the new version is
  // on probation: the installed version stays whole.
  install(L"v1");
  makeNewRoot(L"v2");
  const StartedProcess updater = startUpdater(newRoot, {{L"PROBE_DELAY_MS", L"3000"}});
  ASSERT_TRUE(waitUntil([&] { return fileExists(report); }, 20s));
  // Windows refuses to move a folder that holds a file the updater has open; Wine moves it.
  if (MoveFileW((newRoot + L"\\App.2.0.0.0").c_str(), (scratch / L"moved").c_str())) {
    ASSERT_TRUE(makeLink(newFolder, newRoot + L"\\App.2.0.0.0"));
  }
  EXPECT_EQ(waitForExit(updater, 60s), 0u) << readFile(logFile);
  EXPECT_EQ(startTheApplication(), whole(2));
  EXPECT_TRUE(fileExists(newFolder + L"\\core.dll"));
}

// A new root that holds only what changed: the files it lacks are the installed version's with the
// listed content, under a second name, wherever the installed folder has them.
TEST_F(FolderUpdateRun, SparseNewRootTakesTheRestFromTheInstalledVersion) {
  const struct {
    const char* what;
    bool installedInventory;
    std::function<void()> makeRoot;
    std::vector<std::pair<std::wstring, std::wstring>> linked;  // new folder's path, installed folder's path
  } cases[] = {
      {"the unchanged files left out", true, [&] { omitFromNewRoot({L"plug.dll", L"data.txt"}); },
       {{L"plug.dll", L"plug.dll"}, {L"data.txt", L"data.txt"}}},
      {"a file that moved, left out",
       true,
       [&] {
         makeFolder(newRoot + L"\\App.2.0.0.0\\docs");
         copyTree(newRoot + L"\\App.2.0.0.0\\data.txt", newRoot + L"\\App.2.0.0.0\\docs\\readme.txt");
         writeInventory(newRoot + L"\\App.2.0.0.0");
         omitFromNewRoot({L"docs\\readme.txt"});
       },
       {{L"docs\\readme.txt", L"data.txt"}, {L"data.txt", L"data.txt"}}},
      // An installed version of an older release, without an inventory: its file at the same path.
      {"the unchanged files left out, no installed inventory", false, [&] { omitFromNewRoot({L"plug.dll"}); },
       {{L"plug.dll", L"plug.dll"}}},
  };
  for (const auto& c : cases) {
    install(L"v1");
    if (c.installedInventory) writeInventory(oldFolder);
    makeNewRoot(L"v2");
    const std::wstring expected = scratch / L"expected";
    removeTree(expected);
    c.makeRoot();
    std::vector<FileIdentity> installed;
    for (const auto& [path, from] : c.linked) installed.push_back(identity(oldFolder + L"\\" + from));

    const auto [exitCode, messages] = update();
    EXPECT_EQ(exitCode, 0u) << c.what;
    EXPECT_EQ(messages, (std::vector<std::string>{started(), "新版本已复制", "启动新版本...", "更新完成!"})) << c.what;
    EXPECT_EQ(startTheApplication(), whole(2)) << c.what;
    for (size_t at = 0; at < c.linked.size(); ++at) {
      EXPECT_TRUE(identity(newFolder + L"\\" + c.linked[at].first) == installed[at]) << c.what << ": "
                                                                                      << toUtf8(c.linked[at].first);
    }
    EXPECT_EQ(readFile(newFolder + L"\\data.txt"), readFile(layout(L"v2\\App.2.0.0.0\\data.txt"))) << c.what;
    EXPECT_EQ(rootEntries(), onlyVersion(2)) << c.what;
    EXPECT_FALSE(fileExists(newRoot)) << c.what;
  }
}

// A file the new root lacks that no installed file has as listed: refused, the file named, before
// anything an executable names changes. A file of the installed version modified since its install
// is never carried into the new one.
TEST_F(FolderUpdateRun, SparseNewRootLackingAFileNobodyHasIsRefused) {
  const struct {
    const char* what;
    std::function<void()> makeRoot;
    std::wstring missing;
  } cases[] = {
      {"a changed file left out", [&] { omitFromNewRoot({L"core.dll"}); }, L"core.dll"},
      {"an unchanged file left out, modified in the installed folder since",
       [&] {
         omitFromNewRoot({L"data.txt"});
         std::string data = readFile(oldFolder + L"\\data.txt");
         data.front() ^= 1;  // the same size
         writeFile(oldFolder + L"\\data.txt", data);
       },
       L"data.txt"},
  };
  for (const auto& c : cases) {
    install(L"v1");
    writeInventory(oldFolder);
    makeNewRoot(L"v2");
    c.makeRoot();
    const std::wstring before = scratch / L"before";
    removeTree(before);
    copyTree(oldFolder, before);

    const auto [exitCode, messages] = update();
    EXPECT_EQ(exitCode, 1u) << c.what;
    EXPECT_EQ(messages, (std::vector<std::string>{started(), toUtf8(L"校验新版本失败: inventory " + newFolder + L": " +
                                                                     c.missing + L": missing")}))
        << c.what;
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;  // programs: no byte dump
    EXPECT_TRUE(sameTree(oldFolder, before)) << c.what;
    EXPECT_EQ(rootEntries(), onlyVersion(1)) << c.what;
  }
}

// Prepared while the old version runs: the new version's folder is staged and checked beside the
// installed one, and nothing an executable names changes. The update that follows takes the folder
// as it was prepared, or stages it again where it changed meanwhile.
TEST_F(FolderUpdateRun, PreparedWhileTheApplicationRunsTheUpdateOnlySwitches) {
  const std::map<std::wstring, std::wstring> preparing = {{L"QUILLMERE_UPDATER_PREPARE", L"1"}};
  const std::wstring core = newFolder + L"\\core.dll";
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // to the prepared folder, before the update
    bool takenAsPrepared;
  } cases[] = {
      {"untouched", [] {}, true},
      {"a file replaced by one of its size",
       [&] {
         SetFileAttributesW(core.c_str(), FILE_ATTRIBUTE_NORMAL);
         const std::string garbage(readFile(core).size(), 'x');
         DeleteFileW(core.c_str());
         writeFile(core, garbage);
       },
       false},
      {"a file added", [&] { writeFile(newFolder + L"\\notes.txt", "a file more"); }, false},
  };
  for (const auto& c : cases) {
    install(L"v1");
    writeInventory(oldFolder);
    makeNewRoot(L"v2");
    omitFromNewRoot({L"plug.dll"});
    const StartedProcess running = startProcess(
        target, L"App.exe", {{{L"PROBE_REPORT_DIR", scratch.path()}, {L"PROBE_LINGER_MS", L"60000"}}, root, L""});
    ASSERT_TRUE(waitUntil([&] { return fileExists(scratch / L"App-report.txt"); }, 10s));
    pid = std::to_wstring(running.pid);

    const auto [exitCode, messages] = update(preparing);
    EXPECT_EQ(exitCode, 0u) << c.what;
    EXPECT_EQ(messages, (std::vector<std::string>{started(), toUtf8(L"新版本已准备: " + newFolder)})) << c.what;
    // The application runs on, from the files it had; the new version's folder is whole beside it.
    EXPECT_EQ(WaitForSingleObject(running.handle.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << c.what;
    EXPECT_TRUE(readFile(target) == readFile(layout(L"v1\\App.exe"))) << c.what;
    EXPECT_TRUE(sameTree(oldFolder + L"\\core.dll", layout(L"v1\\App.1.0.0.0\\core.dll"))) << c.what;
    EXPECT_TRUE(identity(newFolder + L"\\plug.dll") == identity(oldFolder + L"\\plug.dll")) << c.what;
    EXPECT_EQ(rootEntries(), (std::vector<std::wstring>{L"App.1.0.0.0", L"App.2.0.0.0", L"App.exe", L"App.exe.leftovers",
                                                        L"App.exe.prepared"}))
        << c.what;
    EXPECT_TRUE(fileExists(newRoot + L"\\App.exe")) << c.what;
    TerminateProcess(running.handle.get(), 0);
    waitForExit(running, 10s);
    c.meanwhile();
    // A folder taken as it was prepared is not staged again: the new root's changed file is not
    // needed any more. (Under Wine a file staged again may get the number of the one it replaces.)
    if (c.takenAsPrepared) {
      ASSERT_TRUE(DeleteFileW((newRoot + L"\\App.2.0.0.0\\core.dll").c_str()));
    }

    pid = L"0";
    const auto [updateExitCode, updateMessages] = update();
    EXPECT_EQ(updateExitCode, 0u) << c.what;
    EXPECT_EQ(updateMessages, (std::vector<std::string>{started(), "新版本已复制", "启动新版本...", "更新完成!"})) << c.what;
    EXPECT_EQ(startTheApplication(), whole(2)) << c.what;
    EXPECT_EQ(rootEntries(), onlyVersion(2)) << c.what;
    EXPECT_FALSE(fileExists(newRoot)) << c.what;
  }
}

// What a preparation staged goes when its check fails, and when no update takes it.
TEST_F(FolderUpdateRun, PreparedFolderThatNoUpdateTakesGoes) {
  const std::map<std::wstring, std::wstring> preparing = {{L"QUILLMERE_UPDATER_PREPARE", L"1"}};
  makeNewRoot(L"v2");
  writeFile(newRoot + L"\\App.2.0.0.0\\core.dll", readFile(newRoot + L"\\App.2.0.0.0\\core.dll").substr(0, 1000));
  auto [exitCode, messages] = update(preparing);
  EXPECT_EQ(exitCode, 1u);
  EXPECT_EQ(messages, (std::vector<std::string>{started(), toUtf8(L"校验新版本失败: inventory " + newFolder +
                                                                   L": core.dll: another size or content than the inventory's")}));
  EXPECT_EQ(rootEntries(), onlyVersion(1));

  // Version 2 prepared, then version 3 installed: nothing of version 2 stays.
  makeNewRoot(L"v2");
  std::tie(exitCode, messages) = update(preparing);
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(fileExists(newFolder + L"\\core.dll"));
  makeNewRootAs(3);
  std::tie(exitCode, messages) = update();
  EXPECT_EQ(exitCode, 0u) << ::testing::PrintToString(messages);
  EXPECT_EQ(startTheApplication(), whole(3, L"2.0.0.0"));
  EXPECT_EQ(rootEntries(), onlyVersion(3));
}

}  // namespace
