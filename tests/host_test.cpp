// The host kit, called in this process as an application calls it.
#include "updater/host.h"

#include "host_internal.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <optional>
#include <set>

#include "command_line.h"
#include "environment.h"
#include "error.h"
#include "paths.h"
#include "system_facts.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

TEST(UpdaterCommandLine, ReadsBackAsExactlyTheThreeArguments) {
  struct Case {
    std::wstring copy, newExecutable, target;
  };
  const Case cases[] = {
      {L"C:\\Temp\\quillmere-updater-0a\\updater.exe", L"C:\\Temp\\App-2.exe", L"C:\\Apps\\App.exe"},
      {L"C:\\Users\\Jane Doe\\Temp\\x\\updater.exe", L"C:\\Users\\Jane Doe\\Downloads\\App 2.exe",
       L"C:\\Program Files\\Demo App\\App.exe"},
      {L"C:\\Users\\王小明\\AppData\\Local\\Temp\\x\\updater.exe", L"C:\\下载\\新版本.exe", L"D:\\应用\\Ünïcödé App.exe"},
      {L"\\\\server\\share\\tools\\updater.exe", L"\\\\server\\share\\builds\\App.exe", L"\\\\server\\share\\apps\\App.exe"},
      {L"C:\\a&b (c)\\updater.exe", L"C:\\tab\there\\App.exe", L"C:\\100% sure\\App.exe"},
  };
  for (const Case& c : cases) {
    const std::wstring line = updater::updaterCommandLine(c.copy, 4711, c.newExecutable, c.target);
    EXPECT_EQ(splitCommandLine(line), (std::vector<std::wstring>{c.copy, L"4711", c.newExecutable, c.target}))
        << toUtf8(line);
    // Without the program's name, as ShellExecuteExW's parameters: the same three arguments.
    const std::wstring arguments = updater::updaterArguments(4711, c.newExecutable, c.target);
    EXPECT_EQ(splitCommandLine(L"updater.exe " + arguments),
              (std::vector<std::wstring>{L"updater.exe", L"4711", c.newExecutable, c.target}))
        << toUtf8(arguments);
  }
}

// The kit's folders for private copies in the temporary folder.
int privateCopyFolders() {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((std::wstring(temp) + L"quillmere-updater-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do {
    ++count;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return count;
}

// This test program's own path, as the kit sees the calling program's.
std::wstring ownPath() {
  wchar_t self[MAX_PATH];
  return std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
}

std::wstring forwardSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

// The file where the kit keeps what a run started from this program writes.
std::wstring ownStateFile() {
  std::wstring state = environmentVariable(L"LOCALAPPDATA") + L"\\quillmere-updater";
  CreateDirectoryW(state.c_str(), nullptr);  // there already, where the kit has been used
  state += L"\\last-update-";
  appendHex(state, textHash(upperCase(ownPath())));
  return state + L".log";
}

// The first line a run's record starts with, naming a running process as the run.
std::string processAsTheRun(HANDLE process) {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return "updater " + std::to_string(GetProcessId(process)) + " " +
         std::to_string((std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime) + "\n";
}

// The same naming this test process: it still runs.
std::string thisProcessAsTheRun() { return processAsTheRun(GetCurrentProcess()); }

// What an application has for an update: the updater it ships and a download, in a scratch folder.
struct KitFiles {
  KitFiles() {
    copyExisting(buildFolder() + L"\\updater.exe", shipped);
    copyExisting(probeAppPath(), newExecutable);
  }
  ScratchFolder scratch{L"kit"};
  const std::wstring shipped = scratch / L"updater.exe";
  const std::wstring newExecutable = scratch / L"App-2.exe";
};

TEST(StartUpdate, FailsWithItsReasonAndStartsNothing) {
  const KitFiles kit;
  const std::wstring& shipped = kit.shipped;
  const std::wstring& newExecutable = kit.newExecutable;
  const std::wstring missing = kit.scratch / L"missing.exe";
  using Reason = updater::StartResult::Reason;
  struct Case {
    std::wstring newExecutable, shippedUpdater;
    Reason reason;
    std::wstring error;
  };
  const std::wstring notFound = systemMessage(ERROR_FILE_NOT_FOUND);
  // This program's own file, and files the updater writes beside it, under other names.
  const std::wstring self = ownPath();
  const std::wstring staged = self + L".partial", backup = self + L".bak";
  writeFile(staged, "a staged copy");
  writeFile(backup, "a backup");
  const auto writtenByTheRun = [&](const std::wstring& download, const std::wstring& what, const std::wstring& file) {
    return L"the new executable " + download + L" is " + what + L" (" + file + L"), which an update replaces or writes";
  };
  const std::wstring selfUpperCase = upperCase(self), stagedForwardSlashes = forwardSlashes(staged);
  const std::wstring emptyNewRoot = kit.scratch / L"new root", selfName = self.substr(self.rfind(L'\\') + 1);
  makeFolder(emptyNewRoot);
  const Case cases[] = {
      {newExecutable, missing, Reason::NoUpdater, L"the updater " + missing + L" cannot be used: " + notFound},
      {missing, shipped, Reason::NoDownload, L"the new executable " + missing + L" cannot be used: " + notFound},
      {newExecutable, kit.scratch.path(), Reason::NoUpdater, L"the updater " + kit.scratch.path() + L" is a folder"},
      {selfUpperCase, shipped, Reason::NoDownload, writtenByTheRun(selfUpperCase, L"this program itself", self)},
      {stagedForwardSlashes, shipped, Reason::NoDownload,
       writtenByTheRun(fullPath(stagedForwardSlashes), L"this program's staged copy", staged)},
      {backup, shipped, Reason::NoDownload, writtenByTheRun(backup, L"this program's backup", backup)},
      // A folder as the new version must hold the new executable under this program's name.
      {emptyNewRoot, shipped, Reason::NoDownload,
       L"the new executable " + emptyNewRoot + L"\\" + selfName + L" cannot be used: " + notFound},
      {self.substr(0, self.rfind(L'\\')), shipped, Reason::NoDownload, writtenByTheRun(self, L"this program itself", self)},
  };
  const int foldersBefore = privateCopyFolders();
  for (const Case& c : cases) {
    updater::StartOptions options;
    options.shippedUpdater = c.shippedUpdater;
    const updater::StartResult result = updater::startUpdate(c.newExecutable, options);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.reason, c.reason) << toUtf8(c.error);
    EXPECT_EQ(result.error, c.error);
  }
  DeleteFileW(staged.c_str());
  DeleteFileW(backup.c_str());
  EXPECT_EQ(privateCopyFolders(), foldersBefore) << "no copy is made for a start that cannot work";
  // Nothing was started, so there is nothing to report at the next start either.
  EXPECT_EQ(updater::takeLastUpdate().outcome, updater::LastUpdate::Outcome::None);
}

TEST(PrepareUpdater, MakesAPrivateCopyAndItsArgumentsForAStartOfTheApplicationsOwn) {
  const KitFiles kit;
  updater::StartOptions options;
  options.shippedUpdater = kit.shipped;

  const updater::PreparedUpdater prepared = updater::prepareUpdater(kit.newExecutable, options);

  ASSERT_FALSE(prepared.program.empty()) << toUtf8(prepared.error);
  EXPECT_NE(prepared.program, kit.shipped);
  EXPECT_EQ(readFile(prepared.program), readFile(kit.shipped));
  // The copy's folder is its owner's, the administrators' and the system's alone: a protected
  // list with those three entries, so that an elevation by another account can run it. Wine 8
  // keeps no access list of its own for a file (it answers one made from the Unix mode), so
  // this is checked where the system keeps it.
  const std::wstring folder = prepared.program.substr(0, prepared.program.rfind(L'\\'));
  if (!runsUnderWine()) {
    DWORD needed = 0;
    GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<char> descriptor(needed);
    ASSERT_TRUE(GetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed));
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor.data(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    EXPECT_EQ(std::wstring(text), L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)");
    LocalFree(text);
  }
  wchar_t self[MAX_PATH];
  const std::vector<std::wstring> arguments = splitCommandLine(L"updater.exe " + prepared.arguments);
  EXPECT_EQ(arguments, (std::vector<std::wstring>{L"updater.exe", std::to_wstring(GetCurrentProcessId()), kit.newExecutable,
                                                  std::wstring(self, GetModuleFileNameW(nullptr, self, MAX_PATH))}));
  DeleteFileW(prepared.program.c_str());
  RemoveDirectoryW(prepared.program.substr(0, prepared.program.rfind(L'\\')).c_str());

  options.shippedUpdater = kit.scratch / L"missing.exe";
  const updater::PreparedUpdater missing = updater::prepareUpdater(kit.newExecutable, options);
  EXPECT_TRUE(missing.program.empty());
  EXPECT_EQ(missing.reason, updater::StartResult::Reason::NoUpdater);
}

// The 8.3 name the system gave `path`'s last part.
std::wstring shortName(const std::wstring& path) {
  wchar_t shortPath[MAX_PATH];
  const DWORD length = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  return std::wstring(updater::internal::lastPartOf(std::wstring_view(shortPath, length)));
}

TEST(VersionFolder, IsTheFolderTheProgramNamesOrItsOwn) {
  ScratchFolder scratch(L"version-folder");
  const std::wstring program = scratch / L"App.exe", installed = scratch / L"App.1.0.0.0";
  makeFolder(installed);
  writeFile(installed + L"\\App.1.0.0.0.manifest", "<assembly/>");
  const auto dependency = [](const std::string& name) {
    return "<dependency><dependentAssembly><assemblyIdentity type=\"win32\" name=\"" + name +
           "\" version=\"1.0.0.0\"/></dependentAssembly></dependency>";
  };
  const struct {
    const char* what;
    std::string manifest;
    std::wstring folder;
  } manifests[] = {
      {"Common Controls, then its version folder",
       "<assembly>" + dependency("Microsoft.Windows.Common-Controls") + dependency("App.1.0.0.0") + "</assembly>",
       installed},
      {"a folder that is not there", "<assembly>" + dependency("App.9.0.0.0") + "</assembly>", scratch.path()},
      {"no manifest", "", scratch.path()},
      // Another name of the folder is not its name: the loader would look for that name.
      {"its folder with a trailing dot", "<assembly>" + dependency("App.1.0.0.0.") + "</assembly>", scratch.path()},
      {"its folder's short name", "<assembly>" + dependency(toUtf8(shortName(installed))) + "</assembly>", scratch.path()},
  };
  for (const auto& m : manifests) {
    EXPECT_EQ(toUtf8(updater::internal::versionFolderOf(program, m.manifest)), toUtf8(m.folder)) << m.what;
  }

  // A new version's folder inside a version folder would be written or removed by the update,
  // under any name of that folder.
  const SecondDrive drive(scratch.path());
  for (const std::wstring& folder : {installed + L"\\update", scratch / L"App.2.0.0.0.partial", scratch / L"updates"}) {
    makeFolder(folder);
  }
  makeFolder(scratch / L"App.2.0.0.0.partial\\update");
  makeFolder(scratch / L"updates\\3");
  const struct {
    std::wstring newRoot;
    bool refused;
  } newRoots[] = {
      {installed + L"\\update", true},
      {scratch / (shortName(installed) + L"\\update"), true},
      {drive.folder().empty() ? installed + L"\\update" : drive.folder() + L"\\App.1.0.0.0\\update", true},
      {scratch / L"App.2.0.0.0.partial\\update", true},
      {scratch / L"updates\\3", false},  // a folder of the application's own
      {scratch.path(), false},            // the application's folder: its executable is refused as this program
  };
  for (const auto& r : newRoots) {
    const std::wstring error = updater::internal::newRootInAVersionFolder(r.newRoot, program);
    EXPECT_EQ(!error.empty(), r.refused) << toUtf8(r.newRoot);
    if (r.refused) {
      EXPECT_NE(error.find(r.newRoot), std::wstring::npos) << toUtf8(error);
    }
  }
}

TEST(VersionFolder, TheRunningVersionsFolderAndItsOwnUpdater) {
  // An application on the kit in the version-folder layout: App.exe beside App.1.0.0.0, which
  // holds the updater release 1 shipped; an older updater.exe is still beside App.exe.
  ScratchFolder scratch(L"running-version");
  const std::wstring root = scratch / L"App", folder = root + L"\\App.1.0.0.0", newRoot = scratch / L"new";
  for (const std::wstring& path : {root, folder, newRoot}) makeFolder(path);
  copyExisting(buildFolder() + L"\\probe_folder_v1.exe", root + L"\\App.exe");
  writeFile(folder + L"\\App.1.0.0.0.manifest",
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><assemblyIdentity "
            "type=\"win32\" name=\"App.1.0.0.0\" version=\"1.0.0.0\" processorArchitecture=\"amd64\"/></assembly>");
  const std::string releasedUpdater = readFile(buildFolder() + L"\\updater.exe") + "release 1";
  writeFile(folder + L"\\updater.exe", releasedUpdater);
  copyExisting(buildFolder() + L"\\updater.exe", root + L"\\updater.exe");
  copyExisting(buildFolder() + L"\\probe_folder_v1.exe", newRoot + L"\\App.exe");

  const StartedProcess app = startProcess(root + L"\\App.exe", L"App.exe",
                                          {{{L"PROBE_REPORT_DIR", scratch.path()}, {L"PROBE_PREPARE_UPDATE", newRoot}},
                                           root, L""});
  waitForExit(app, 20s);
  const auto report = readReport(scratch / L"App-report.txt");
  EXPECT_EQ(report.at("versionfolder"), toUtf8(folder));
  const std::wstring prepared = fromUtf8(report.at("prepared"));
  ASSERT_FALSE(prepared.empty()) << report.at("preparederror");
  EXPECT_TRUE(readFile(prepared) == releasedUpdater) << "the private copy is not the running version's updater";
  DeleteFileW(prepared.c_str());
  RemoveDirectoryW(prepared.substr(0, prepared.rfind(L'\\')).c_str());

  // A program that names no version folder keeps its files beside itself.
  EXPECT_EQ(toUtf8(updater::versionFolder()), toUtf8(ownPath().substr(0, ownPath().rfind(L'\\'))));
}

// Makes a folder look as if it had last changed `minutes` ago (as when its copy was put there).
void ageFolder(const std::wstring& folder, int minutes) {
  FileHandle handle(CreateFileW(folder.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t then = ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) -
                             std::uint64_t(minutes) * 60 * 10'000'000;
  const FILETIME changed = {static_cast<DWORD>(then), static_cast<DWORD>(then >> 32)};
  ASSERT_TRUE(SetFileTime(handle.get(), nullptr, nullptr, &changed));
}

TEST(StartUpdate, RemovesOnlyOldFoldersOfItsOwnNames) {
  // What earlier starts left is removed; a folder that merely starts with the kit's prefix is
  // somebody else's, and one made in the last 10 minutes may hold a copy that another instance
  // has not started yet (an elevation prompt may be waiting). (A link or junction with a kit's
  // name is skipped too; Wine 8 cannot make one from a Windows program, so that is not shown here.)
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring ours = std::wstring(temp) + L"quillmere-updater-0123456789abcdef0123456789abcdef";
  const std::wstring young = std::wstring(temp) + L"quillmere-updater-fedcba9876543210fedcba9876543210";
  const std::wstring notOurs = std::wstring(temp) + L"quillmere-updater-mine";
  for (const std::wstring& folder : {ours, young, notOurs}) {
    makeFolder(folder);
    writeFile(folder + L"\\updater.exe", "an updater");
    writeFile(folder + L"\\keep.txt", "somebody's file");
  }
  for (const std::wstring& folder : {ours, notOurs}) ageFolder(folder, 11);
  ageFolder(young, 9);
  // A folder whose copy removed itself after its run goes at once; one left empty a moment ago may
  // be about to receive another call's copy.
  const std::wstring emptied = std::wstring(temp) + L"quillmere-updater-00000000000000000000000000000001";
  const std::wstring justMade = std::wstring(temp) + L"quillmere-updater-00000000000000000000000000000002";
  for (const std::wstring& folder : {emptied, justMade}) makeFolder(folder);
  ageFolder(emptied, 2);
  const KitFiles kit;
  writeFile(kit.shipped, "no program");  // the start fails after the clean-up
  const std::wstring staleMark = ownStateFile() + L".reported";
  writeFile(staleMark, "updater 4242 1000\n");  // an earlier run's
  updater::StartOptions options;
  options.shippedUpdater = kit.shipped;

  const updater::StartResult result = updater::startUpdate(kit.newExecutable, options);

  EXPECT_FALSE(result.started);
  EXPECT_TRUE(result.error.starts_with(L"cannot start ")) << toUtf8(result.error);
  EXPECT_FALSE(fileExists(ours + L"\\updater.exe"));
  EXPECT_TRUE(fileExists(ours + L"\\keep.txt"));  // a folder with anything else stays
  EXPECT_EQ(readFile(young + L"\\updater.exe"), "an updater");
  EXPECT_EQ(readFile(notOurs + L"\\updater.exe"), "an updater");
  EXPECT_FALSE(fileExists(staleMark)) << "a report mark of an earlier run was left for the next one";
  EXPECT_FALSE(fileExists(emptied));
  EXPECT_TRUE(fileExists(justMade));
  for (const std::wstring& folder : {ours, young, notOurs, justMade}) removeTree(folder);
}


TEST(StartUpdate, RefusesWhileAnUpdateOfThisProgramIsUnderWay) {
  // The run recorded for this program is a process that still runs (here the test itself).
  const KitFiles kit;
  const std::wstring state = ownStateFile();
  writeFile(state, thisProcessAsTheRun());
  const int foldersBefore = privateCopyFolders();

  updater::StartOptions options;
  options.shippedUpdater = kit.shipped;
  const updater::StartResult result = updater::startUpdate(kit.newExecutable, options);

  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.reason, updater::StartResult::Reason::UnderWay);
  EXPECT_TRUE(result.error.starts_with(L"an update of ")) << toUtf8(result.error);
  EXPECT_EQ(privateCopyFolders(), foldersBefore);
  EXPECT_TRUE(fileExists(state));  // the run's record is left to it
  DeleteFileW(state.c_str());
}

TEST(UpdaterEnvironment, CarriesTheRequestsAskedForAndNoEarlierRunsEvent) {
  const std::vector<std::wstring> application = {L"PATH=C:\\Windows", L"quillmere_updater_running_event=Local\\x",
                                                 L"QUILLMERE_UPDATER_RESTART_ON_FAILURE=0",
                                                 L"Quillmere_Updater_Require_Report=0", L"QUILLMERE_UPDATER_PREPARE=1"};
  const std::wstring restart = L"QUILLMERE_UPDATER_RESTART_ON_FAILURE=1", report = L"QUILLMERE_UPDATER_REQUIRE_REPORT=1";
  struct Case {
    bool restartOnFailure, requireReport;
    std::vector<std::wstring> entries;
  };
  const Case cases[] = {
      {true, true, {L"PATH=C:\\Windows", restart, report}},
      {false, true, {L"PATH=C:\\Windows", report}},
      {true, false, {L"PATH=C:\\Windows", restart}},
      {false, false, {L"PATH=C:\\Windows"}},
  };
  for (const Case& c : cases) {
    updater::StartOptions options;
    options.restartOnFailure = c.restartOnFailure;
    options.requireReport = c.requireReport;
    EXPECT_EQ(updater::internal::updaterEnvironmentEntries(application, options), c.entries);
    // A preparation starts nothing: it asks for nothing else.
    EXPECT_EQ(updater::internal::updaterEnvironmentEntries(application, options, true),
              (std::vector<std::wstring>{L"PATH=C:\\Windows", L"QUILLMERE_UPDATER_PREPARE=1"}));
  }
}

TEST(Releases, VersionsLatestAndUrls) {
  using updater::internal::latestVersion;
  using updater::internal::versionNumber;
  EXPECT_EQ(versionNumber(L"2.0.10.65535"), std::optional<std::uint64_t>(0x0002'0000'000a'ffffull));
  for (const wchar_t* bad : {L"", L"2", L"2.0.0", L"2.0.0.0.0", L"2.0.0.65536", L"2.0.0.-1", L"2.0.0.0 ", L"v2.0.0.0",
                             L"2..0.0", L"1000000.0.0.0"}) {
    EXPECT_FALSE(versionNumber(bad)) << toUtf8(bad);
  }
  EXPECT_EQ(latestVersion("3.1.0.0\n"), versionNumber(L"3.1.0.0"));
  EXPECT_EQ(latestVersion("3.1.0.0\r\n"), versionNumber(L"3.1.0.0"));
  for (const char* bad : {"3.1.0.0", "3.1.0.0\n\n", " 3.1.0.0\n", "<html>3.1.0.0</html>\n", "3.1.0.0\n4.0.0.0\n"}) {
    EXPECT_FALSE(latestVersion(bad)) << bad;
  }

  using updater::internal::releaseUrl;
  EXPECT_EQ(releaseUrl(L"https://cdn.example/app/", L"2.0.0.0", L"App.2.0.0.0\\plugins\\extra.dll"),
            L"https://cdn.example/app/2.0.0.0/App.2.0.0.0/plugins/extra.dll");
  EXPECT_EQ(releaseUrl(L"https://cdn.example/app", L"2.0.0.0", L"App.2.0.0.0\\sub dir\\a#b?c%d&é.txt"),
            L"https://cdn.example/app/2.0.0.0/App.2.0.0.0/sub%20dir/a%23b%3Fc%25d%26%C3%A9.txt");
  EXPECT_EQ(releaseUrl(L"https://cdn.example", L"2.0.0.0", L"App.exe"), L"https://cdn.example/2.0.0.0/App.exe");

  using updater::internal::contentRangeStart;
  EXPECT_EQ(contentRangeStart(L"bytes 3145728-6291455/6291456"), std::optional<std::uint64_t>(3145728));
  for (const wchar_t* bad : {L"", L"bytes */6291456", L"items 1-2/3", L"bytes 12"}) {
    EXPECT_FALSE(contentRangeStart(bad)) << toUtf8(bad);
  }

  using updater::internal::refusedBaseUrl;
  updater::DownloadOptions plain;
  plain.allowPlainHttp = true;
  EXPECT_EQ(refusedBaseUrl(L"HTTPS://cdn.example/app", {}), L"");
  EXPECT_NE(refusedBaseUrl(L"http://cdn.example/app", {}), L"");
  EXPECT_EQ(refusedBaseUrl(L"http://cdn.example/app", plain), L"");
  EXPECT_NE(refusedBaseUrl(L"file:///C:/releases", plain), L"");
  EXPECT_NE(refusedBaseUrl(L"ftp://cdn.example/app", plain), L"");
}

TEST(TakeLastUpdate, ReadsNoMoreOfTheStateFileThanARunWrites) {
  // The file the kit keeps for this program, as a run's output would make it, but of megabytes.
  const std::wstring state = ownStateFile();
  std::string content = "updater 0 0\n";
  for (int line = 0; line < 100000; ++line) content += "[2026-12-15 09:41:07] a line\n";
  writeFile(state, content);

  const updater::LastUpdate last = updater::takeLastUpdate();

  EXPECT_EQ(last.outcome, updater::LastUpdate::Outcome::Failed);
  EXPECT_GT(last.lines.size(), 100u);
  EXPECT_LT(last.lines.size(), 5000u) << "the whole file was read";
  EXPECT_FALSE(fileExists(state));  // reported once
}

using Outcome = updater::LastUpdate::Outcome;
using Failure = updater::LastUpdate::Failure;

// A failed run tells where its download is, which the updater kept; the application may have it
// removed, a file or a new version's folder with what it holds, but never its own folder.
TEST(TakeLastUpdate, TellsAFailedRunsDownloadWhichTheApplicationMayRemove) {
  ScratchFolder scratch(L"downloads");
  const std::wstring newRoot = scratch / L"App-2", file = scratch / L"App-2.exe";
  makeFolder(newRoot);
  makeFolder(newRoot + L"\\App.2.0.0.0");
  writeFile(newRoot + L"\\App.exe", "the new executable");
  writeFile(newRoot + L"\\App.2.0.0.0\\core.dll", "a DLL");
  writeFile(file, "the new executable");
  for (const std::wstring& download : {newRoot, file}) {
    writeFile(ownStateFile(), "updater 0 0\n[2026-12-15 09:41:07] " +
                                  toUtf8(L"更新器启动 - PID: 1, 新文件: " + download + L", 目标: " + ownPath()) +
                                  "\n[2026-12-15 09:41:08] " + toUtf8(L"校验新版本失败: inventory " + download + L": missing") +
                                  "\n");
    const updater::LastUpdate last = updater::takeLastUpdate();
    EXPECT_EQ(last.outcome, Outcome::Failed) << toUtf8(download);
    EXPECT_EQ(last.download, download);
    std::wstring error;
    EXPECT_TRUE(updater::removeDownload(last, &error)) << toUtf8(error);
    EXPECT_FALSE(fileExists(download)) << toUtf8(download);
    EXPECT_TRUE(updater::removeDownload(last)) << "a download already gone";
  }
  // A download that is, or holds, this program's own folder stays, under any name of it.
  const std::wstring ownFolder = ownPath().substr(0, ownPath().rfind(L'\\'));
  for (const std::wstring& download : {ownFolder, ownFolder.substr(0, ownFolder.rfind(L'\\')), ownPath()}) {
    updater::LastUpdate last;
    last.outcome = Outcome::Failed;
    last.download = download;
    std::wstring error;
    EXPECT_FALSE(updater::removeDownload(last, &error)) << toUtf8(download);
    EXPECT_NE(error.find(L"which is not removed"), std::wstring::npos) << toUtf8(error);
    EXPECT_TRUE(fileExists(ownPath()));
  }
}

TEST(JudgeRun, NamesTheFailureFromTheUpdatersOwnLines) {
  const std::wstring start = L"更新器启动 - PID: 42, 新文件: C:\\Down\\App-2.exe, 目标: C:\\Apps\\App.exe";
  struct Case {
    std::vector<std::wstring> tail;  // after the start line
    Outcome outcome;
    Failure failure;
    std::vector<std::wstring> summarySays = {};  // texts the summary for C:\Apps\App.exe holds
  };
  const Case cases[] = {
      // The old version could not come back: that is what counts, and the summary says where each is.
      {{L"新版本已复制", L"启动新版本...", L"启动新版本失败: exit C:\\Apps\\App.exe: status 0x00000003",
        L"恢复旧版本失败: rename C:\\Apps\\App.exe.bak C:\\Apps\\App.exe: Access denied."},
       Outcome::Failed,
       Failure::RollbackFailed,
       {L"C:\\Apps\\App.exe is the version that failed", L".bak", L"Nothing was started"}},
      {{L"复制新版本失败: rename C:\\Apps\\App.exe.partial C:\\Apps\\App.exe: Access denied., 尝试恢复备份",
        L"恢复旧版本失败: rename C:\\Apps\\App.exe.bak C:\\Apps\\App.exe: Access denied."},
       Outcome::Failed,
       Failure::RollbackFailed},
      // A check that could not be made: the download is not to blame.
      {{L"校验新版本失败: open C:\\Apps\\App.exe: Sharing violation."},
       Outcome::Failed,
       Failure::Other,
       {L"could not be checked", L"open C:\\Apps\\App.exe: Sharing violation."}},
      {{L"校验新版本失败: load wintrust.dll: Module not found."}, Outcome::Failed, Failure::Other, {L"could not be checked"}},
      {{L"校验新版本失败: signature C:\\Apps\\App.exe: No signature was present in the subject."},
       Outcome::Failed,
       Failure::Other},
      {{L"校验新版本失败: signature C:\\Apps\\App.exe.partial: No signature was present in the subject."},
       Outcome::Failed,
       Failure::Untrusted,
       {L"not signed by the publisher"}},
      {{L"校验新版本失败: version C:\\Apps\\App.exe.partial: 1.0.0.0 is older than 2.0.0.0"}, Outcome::Failed,
       Failure::Untrusted},
      {{L"新版本已复制", L"启动新版本...", L"更新完成!"}, Outcome::Succeeded, Failure::None},
      {{L"新版本已准备: C:\\Apps\\App.2.0.0.0"}, Outcome::Succeeded, Failure::None},  // a preparation's
      // What could not be removed yet is said whatever the outcome.
      {{L"新版本已复制", L"启动新版本...", L"将在下次更新时删除: C:\\Apps\\App.1.0.0.0", L"更新完成!"},
       Outcome::Succeeded,
       Failure::None,
       {L"The update went through", L"C:\\Apps\\App.1.0.0.0 could not be removed yet; the next update removes it."}},
      {{L"新版本已复制", L"启动新版本...", L"启动新版本失败: exit C:\\Apps\\App.exe: status 0xc0000135", L"已恢复旧版本",
        L"已重新启动旧版本"},
       Outcome::Failed, Failure::Crashed},
      {{L"新版本已复制", L"启动新版本...", L"启动新版本失败: fork/exec C:\\Apps\\App.exe: Bad EXE format.",
        L"已恢复旧版本"},
       Outcome::Failed, Failure::BadDownload},
      {{L"新版本已复制", L"启动新版本...", L"启动新版本失败: no report C:\\Apps\\App.exe: 60 s", L"已恢复旧版本"},
       Outcome::Failed, Failure::Crashed},
      {{L"校验新版本失败: publisher C:\\Apps\\App.exe.partial: \"B, B Ltd\" is not \"A, A Ltd\""}, Outcome::Failed,
       Failure::Untrusted},
      {{L"复制新版本失败: open C:\\Down\\App-2.exe: File not found., 尝试恢复备份"}, Outcome::Failed,
       Failure::BadDownload},
      {{L"复制新版本失败: read C:\\Down\\App-2.exe: Invalid function., 尝试恢复备份"}, Outcome::Failed,
       Failure::BadDownload},
      {{L"复制新版本失败: open C:\\Apps\\App.exe.partial: Access denied., 尝试恢复备份"}, Outcome::Failed,
       Failure::CannotWrite},
      {{L"复制新版本失败: rename C:\\Apps\\App.exe.partial C:\\Apps\\App.exe: Access denied., 尝试恢复备份",
        L"已恢复旧版本"},
       Outcome::Failed, Failure::CannotWrite},
      {{L"备份旧版本失败: rename C:\\Apps\\App.exe C:\\Apps\\App.exe.bak: Sharing violation."}, Outcome::Failed,
       Failure::CannotWrite},
      {{L"另一个更新正在进行, 已取消更新: C:\\Apps\\App.exe"}, Outcome::Failed, Failure::Busy},
      {{L"新文件路径与备份路径相同, 已取消更新: C:\\Down\\App-2.exe"}, Outcome::Failed, Failure::Other},
      {{L"等待进程 42 退出...", L"主进程已退出", L"新版本已复制"}, Outcome::Failed, Failure::Interrupted},
      {{}, Outcome::Failed, Failure::Interrupted},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> lines = {start};
    lines.insert(lines.end(), c.tail.begin(), c.tail.end());
    const updater::internal::RunVerdict verdict = updater::internal::judgeRun(lines);
    const std::string last = toUtf8(lines.back());
    EXPECT_EQ(verdict.outcome, c.outcome) << last;
    EXPECT_EQ(verdict.failure, c.failure) << last;
    updater::LastUpdate judged;
    judged.outcome = verdict.outcome;
    judged.failure = verdict.failure;
    judged.lines = lines;
    const std::wstring summary = updater::internal::summaryOf(judged, L"C:\\Apps\\App.exe");
    for (const std::wstring& text : c.summarySays) {
      EXPECT_NE(summary.find(text), std::wstring::npos) << last << ": " << toUtf8(summary);
    }
  }
}

// A run given a folder as the new version: its failures name files in it, or in the version
// folder staged beside the program.
TEST(JudgeRun, TellsWhatAFolderUpdateFailedOn) {
  const std::wstring start = L"更新器启动 - PID: 42, 新文件: C:\\Down\\App-2, 目标: C:\\Apps\\App.exe";
  const struct {
    std::wstring line;
    Failure failure;
    std::wstring summarySays;
  } cases[] = {
      {L"复制新版本失败: open C:\\Down\\App-2\\App.exe: File not found., 尝试恢复备份", Failure::BadDownload,
       L"could not be read"},
      {L"复制新版本失败: open C:\\Apps\\App.2.0.0.0\\core.dll: Disk full., 尝试恢复备份", Failure::CannotWrite,
       L"could not be written"},
      // A file in the staged folder that its inventory does not list: planted there.
      {L"校验新版本失败: inventory C:\\Apps\\App.2.0.0.0: plugins\\more.dll: not in the inventory", Failure::Untrusted,
       L"plugins\\more.dll: not in the inventory"},
      // A download cut short or damaged: fetch it again.
      {L"校验新版本失败: inventory C:\\Down\\App-2\\App.2.0.0.0\\inventory.dll: missing", Failure::BadDownload,
       L"inventory.dll: missing"},
      {L"校验新版本失败: inventory C:\\Down\\App-2\\App.2.0.0.0: core.dll: missing", Failure::BadDownload,
       L"not whole"},
      {L"校验新版本失败: inventory C:\\Apps\\App.2.0.0.0: core.dll: another size or content than the inventory's",
       Failure::BadDownload, L"Fetch it again"},
      {L"校验新版本失败: folder C:\\Down\\App-2\\App.2.0.0.0.: not a folder of that name", Failure::BadDownload,
       L"not a whole version"},
      {L"校验新版本失败: open C:\\Down\\App-2\\App.2.0.0.0\\App.2.0.0.0.manifest: Sharing violation.",
       Failure::BadDownload, L"could not be read"},
      // What beside the program the update cannot take, or cannot read: not the download's fault.
      {L"校验新版本失败: folder C:\\Apps\\Data: taken by something that is not this application's", Failure::Other,
       L"does not fit the installed version"},
      {L"校验新版本失败: open C:\\Apps\\Tool.exe: Sharing violation.", Failure::Other, L"could not be checked"},
      {L"校验新版本失败: publisher C:\\Apps\\App.2.0.0.0\\inventory.dll: \"B, B Ltd\" is not \"A, A Ltd\"",
       Failure::Untrusted, L"listed and signed"},
      {L"校验新版本失败: folder C:\\Down\\App-2: the new executable names no version folder in it", Failure::BadDownload,
       L"not a whole version"},
      {L"校验新版本失败: folder C:\\Apps\\App.1.0.0.0: the installed version's folder holds other files than "
       L"C:\\Down\\App-2\\App.1.0.0.0",
       Failure::Other, L"does not fit the installed version"},
      // The installed version could not be read: nobody's download is to blame.
      {L"校验新版本失败: open C:\\Apps\\App.exe: Sharing violation.", Failure::Other, L"could not be checked"},
      {L"新版本目录位于已安装版本的目录中, 已取消更新: C:\\Apps\\App.1.0.0.0\\new", Failure::Other,
       L"inside a version folder"},
  };
  for (const auto& c : cases) {
    updater::LastUpdate last;
    last.lines = {start, c.line};
    const updater::internal::RunVerdict verdict = updater::internal::judgeRun(last.lines);
    EXPECT_EQ(verdict.outcome, Outcome::Failed) << toUtf8(c.line);
    EXPECT_EQ(verdict.failure, c.failure) << toUtf8(c.line);
    last.outcome = verdict.outcome;
    last.failure = verdict.failure;
    const std::wstring summary = updater::internal::summaryOf(last, L"C:\\Apps\\App.exe");
    EXPECT_NE(summary.find(c.summarySays), std::wstring::npos) << toUtf8(c.line) << ": " << toUtf8(summary);
  }
}

// The updater's own messages, from its source (every text in it that says a step failed or the
// run was cancelled): each must be told apart from an interruption. A message the kit does not
// know fails here when it is added.
TEST(JudgeRun, KnowsEveryFailureMessageOfTheUpdater) {
  std::wstring source = fromUtf8(UPDATER_MAIN_SOURCE);
  if (!source.empty() && source[0] == L'/') source = L"Z:" + source;  // a Unix path, under Wine
  const std::string text = readFile(source);
  ASSERT_FALSE(text.empty()) << toUtf8(source);
  int found = 0;
  std::set<std::wstring> summaries, messages;
  for (size_t at = 0; (at = text.find("L\"", at)) != std::string::npos; ++at) {
    const size_t begin = at + 2;
    const std::wstring message = fromUtf8(text.substr(begin, text.find('"', begin) - begin));
    const bool ending = message.find(L"失败") != std::wstring::npos || message.find(L"已取消") != std::wstring::npos;
    if (!ending || message.starts_with(L"重新启动旧版本失败") || !messages.insert(message).second) continue;
    ++found;
    updater::LastUpdate last;
    last.lines = {L"更新器启动 - PID: 0, 新文件: C:\\n.exe, 目标: C:\\App.exe", message};
    const updater::internal::RunVerdict verdict = updater::internal::judgeRun(last.lines);
    EXPECT_NE(verdict.failure, Failure::Interrupted) << toUtf8(message);
    // And one sentence of its own, which names the program.
    last.outcome = verdict.outcome;
    last.failure = verdict.failure;
    const std::wstring summary = updater::internal::summaryOf(last, L"C:\\Apps\\App.exe");
    EXPECT_NE(summary.find(L"C:\\Apps\\App.exe"), std::wstring::npos) << toUtf8(message) << ": " << toUtf8(summary);
    EXPECT_TRUE(summaries.insert(summary).second || message.starts_with(L"复制新版本失败"))
        << toUtf8(message) << " shares its sentence: " << toUtf8(summary);
  }
  EXPECT_GE(found, 9) << "the updater's messages were not found in " << toUtf8(source);
}

TEST(TakeLastUpdate, TellsASecondInstanceThatAnUpdateIsUnderWayAndTheNewVersionAtOnce) {
  // The recorded run is this test process, still running, having started the new version.
  const std::wstring state = ownStateFile();
  DeleteFileW((state + L".reported").c_str());
  writeFile(state, thisProcessAsTheRun() + "[2026-12-15 09:41:07] " + toUtf8(L"新版本已复制") +
                       "\n[2026-12-15 09:41:07] " + toUtf8(L"启动新版本...") + "\n");

  // Another instance: at once, and the report stays.
  ULONGLONG start = GetTickCount64();
  updater::LastUpdate last = updater::takeLastUpdate();
  EXPECT_EQ(last.outcome, Outcome::UnderWay);
  EXPECT_LT(GetTickCount64() - start, 1000u);
  EXPECT_TRUE(fileExists(state));

  // The new version, which the updater started with the event to report through.
  const std::wstring name = L"Local\\updater-test-running-" + std::to_wstring(GetCurrentProcessId());
  EventHandle running(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLMERE_UPDATER_RUNNING_EVENT", name.c_str()));
  start = GetTickCount64();
  last = updater::takeLastUpdate();
  EXPECT_EQ(last.outcome, Outcome::Succeeded);
  EXPECT_LT(GetTickCount64() - start, 1000u) << "it waited for the updater";
  EXPECT_EQ(WaitForSingleObject(running.get(), 0), WAIT_OBJECT_0) << "it did not report that it runs";
  EXPECT_EQ(environmentVariable(L"QUILLMERE_UPDATER_RUNNING_EVENT"), L"");
  EXPECT_FALSE(last.summary.empty());
  DeleteFileW(state.c_str());
  DeleteFileW((state + L".reported").c_str());
}

// A run's output as the updater writes it, after the header.
std::string stampedLines(const std::vector<std::wstring>& lines) {
  std::string output;
  for (const std::wstring& line : lines) output += "[2026-12-15 09:41:07] " + toUtf8(line) + "\n";
  return output;
}

TEST(TakeLastUpdate, AReportMarkAnswersForItsOwnRunAlone) {
  // A run that failed, and beside its record the mark of a report made while a run was under way.
  const std::wstring state = ownStateFile(), mark = state + L".reported";
  const std::vector<std::wstring> started = {L"更新器启动 - PID: 1, 新文件: C:\\n.exe, 目标: C:\\App.exe", L"新版本已复制",
                                             L"启动新版本..."};
  const auto run = [&](std::vector<std::wstring> tail) {
    tail.insert(tail.begin(), started.begin(), started.end());
    return "updater 4243 2000\n" + stampedLines(tail);
  };
  const std::string failedRun = run({L"启动新版本失败: exit C:\\App.exe: status 0xc0000005", L"已恢复旧版本"});
  struct Case {
    const char* what;
    std::string run;
    std::string mark;
    Outcome outcome;
  };
  const Case cases[] = {
      {"an earlier run's mark", failedRun, "updater 4242 1000\n", Outcome::Failed},
      {"a mark of the same identifier, another creation time", failedRun, "updater 4243 1999\n", Outcome::Failed},
      // The report came after the deadline: the old version is back, and is told so.
      {"this run's mark, and the run failed after all", failedRun, "updater 4243 2000\n", Outcome::Failed},
      {"this run's mark, and the run completed", run({L"更新完成!"}), "updater 4243 2000\n", Outcome::None},
      {"this run's mark, and the run ended while it cleaned up", run({}), "updater 4243 2000\n", Outcome::None},
  };
  for (const Case& c : cases) {
    writeFile(state, c.run);
    writeFile(mark, c.mark);

    const updater::LastUpdate last = updater::takeLastUpdate();

    EXPECT_EQ(last.outcome, c.outcome) << c.what;
    if (c.outcome == Outcome::Failed) {
      EXPECT_EQ(last.failure, Failure::Crashed) << c.what;
    }
    EXPECT_FALSE(fileExists(mark)) << c.what;
    EXPECT_FALSE(fileExists(state)) << c.what;
  }
}

TEST(TakeLastUpdate, KnowsTheNewVersionByItsParentWithoutAnEvent) {
  // An updater older than the kit names no event. The probe, which calls takeLastUpdate when asked,
  // plays the new version; this test process plays the run under way that started it.
  const std::wstring probe = probeAppPath();
  const std::wstring state = updater::internal::stateFile(probe);
  ASSERT_FALSE(state.empty());
  ScratchFolder reports(L"parent");
  const std::string underWay =
      stampedLines({L"更新器启动 - PID: 1, 新文件: C:\\n.exe, 目标: " + probe, L"新版本已复制", L"启动新版本..."});
  const auto outcomeOfAProbeStarted = [&](const std::string& header) {
    writeFile(state, header + underWay);
    DeleteFileW(updater::internal::reportMark(state).c_str());
    const StartedProcess child =
        startProcess(probe, L"probe_app",
                     {{{L"PROBE_REPORT_DIR", reports.path()}, {L"PROBE_TAKE_LAST_UPDATE", L"1"}}, L"", L""});
    waitForExit(child, 20s);
    return readReport(reports / L"probe_app-report.txt")["lastupdate"];
  };

  // Its parent is the run: the new version, told at once.
  EXPECT_EQ(outcomeOfAProbeStarted(thisProcessAsTheRun()), "Succeeded");
  // Its parent is not the run (here another process that runs): another instance.
  const StartedProcess otherRun = startProbeHost(-1);
  EXPECT_EQ(outcomeOfAProbeStarted(processAsTheRun(otherRun.handle.get())), "UnderWay");
  TerminateProcess(otherRun.handle.get(), 0);

  // Its parent was the recorded run and has gone by the time it looks: whatever has that
  // identifier now did not start it, so it cannot know that it is the new version.
  const std::wstring report = reports / L"probe_app-report.txt";
  DeleteFileW(report.c_str());
  DeleteFileW(updater::internal::reportMark(state).c_str());
  const StartedProcess goneParent = startProcess(
      probe, L"probe_app --start-and-exit",
      {{{L"PROBE_REPORT_DIR", reports.path()}, {L"PROBE_TAKE_LAST_UPDATE", L"1"}, {L"PROBE_DELAY_MS", L"2000"}}, L"", L""});
  writeFile(state, processAsTheRun(goneParent.handle.get()) + underWay);
  EXPECT_EQ(waitForExit(goneParent, 10s), 0u);
  ASSERT_TRUE(waitUntil([&] { return !readReport(report)["lastupdate"].empty(); }, 20s));
  EXPECT_EQ(readReport(report)["lastupdate"], "Failed");
  DeleteFileW(state.c_str());
  DeleteFileW(updater::internal::reportMark(state).c_str());
}

}  // namespace
