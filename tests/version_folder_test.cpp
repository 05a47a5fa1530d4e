// The steps of an update of a whole application (version_folder.h), taken in the order an update
// takes them, on the layout application (tests/layout_app): App.exe beside the folder of its
// version, which its manifest names. Version 1 is installed; a new root is made from a build.
#include <gtest/gtest.h>

#include <windows.h>
#include <wintrust.h>

#include <functional>

#include "error.h"
#include "file_ops.h"
#include "layout.h"
#include "test_support.h"
#include "text.h"
#include "version_folder.h"

namespace {

using namespace std::chrono_literals;

class VersionFolderSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::wstring& folder : {root, reports}) makeFolder(folder);
    copyTree(layout(L"v1\\App.exe"), places.target);
    copyTree(layout(L"v1\\App.1.0.0.0"), installedFolder);
    makeNewRoot(L"v2");
  }

  static std::wstring layout(const std::wstring& path) { return buildFolder() + L"\\layout\\" + path; }

  // A new root holding the build `name`'s executable and version folder, with its inventory.
  void makeNewRoot(const std::wstring& name) {
    removeTree(places.newRoot);
    makeFolder(places.newRoot);
    copyTree(layout(name + L"\\App.exe"), places.newExe);
    copyTree(layout(name + L"\\App.2.0.0.0"), newFolderInTheRoot);
    writeInventory(newFolderInTheRoot);
  }

  // The steps before the switch, as the updater takes them; the first failure.
  Error stageTheNewFolder(VersionFolders& folders) {
    const std::string newExecutable = readFile(places.newExe);
    const FileHandle installed = openFile(places.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    Error error = folders.decide();
    if (!error) error = folders.check(newExecutable, installed.get());
    if (!error && folders.updatesAFolder()) error = folders.stage();
    if (!error && folders.updatesAFolder()) error = folders.checkStaged();
    return error;
  }

  // Puts `program` at the target by a rename, as an update does; the application's last start may
  // keep the target busy for a moment after it has ended.
  void switchTargetTo(const std::string& program) {
    const std::wstring next = places.target + L".next";
    writeFile(next, program);
    EXPECT_TRUE(waitUntil([&] { return MoveFileExW(next.c_str(), places.target.c_str(), MOVEFILE_REPLACE_EXISTING); },
                          5s));
  }

  // Starts the application at the target and returns what it reported: its version and where each
  // of its parts came from.
  std::map<std::string, std::string> startTheApplication() {
    const std::wstring report = reports + L"\\App-report.txt";
    DeleteFileW(report.c_str());
    StartedProcess app = startProcess(places.target, L"App.exe", {{{L"PROBE_REPORT_DIR", reports}}, root, L""});
    waitForExit(app, 10s);
    return readReport(report);
  }

  // The names the application's folder holds, sorted.
  std::vector<std::wstring> rootEntries() const { return namesIn(root); }

  ScratchFolder scratch{L"folders"};
  const std::wstring root = scratch / L"Demo";
  const std::wstring reports = scratch / L"reports";
  const UpdatePlaces places = [this] {
    makeFolder(scratch / L"new root");
    return updatePlaces(scratch / L"new root", root + L"\\App.exe");
  }();
  const std::wstring installedFolder = root + L"\\App.1.0.0.0";
  const std::wstring newFolder = root + L"\\App.2.0.0.0";
  const std::wstring newFolderInTheRoot = places.newRoot + L"\\App.2.0.0.0";
};

TEST_F(VersionFolderSteps, StagesHoldsSwitchesAndCleansUp) {
  const FileIdentity unchanged[] = {locate(installedFolder + L"\\plug.dll").file,
                                    locate(installedFolder + L"\\data.txt").file};
  const std::string newExecutable = readFile(places.newExe);
  VersionFolders folders(places, false);
  const Error staged = stageTheNewFolder(folders);
  ASSERT_FALSE(staged) << toUtf8(staged.text());
  EXPECT_TRUE(folders.updatesAFolder());

  // Staged beside the installed folder, which stays as it was; nothing names it yet.
  EXPECT_TRUE(sameTree(newFolder, newFolderInTheRoot));
  EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0")));
  EXPECT_EQ(startTheApplication().at("core"), toUtf8(L"1.0.0.0 " + installedFolder + L"\\core.dll"));
  // The unchanged files are the installed ones under a second name; a changed one is a new file.
  EXPECT_TRUE(locate(newFolder + L"\\plug.dll").file == unchanged[0]);
  EXPECT_TRUE(locate(newFolder + L"\\data.txt").file == unchanged[1]);
  EXPECT_FALSE(locate(newFolder + L"\\core.dll").file == locate(newFolderInTheRoot + L"\\core.dll").file);
  // A version folder is the application's image: every staged file is read-only (on Windows, so
  // is what the old version shares with it; Wine keeps the attribute but lets root write anyway).
  for (const wchar_t* file : {L"core.dll", L"plug.dll", L"data.txt", L"plugins\\extra.dll", L"App.2.0.0.0.manifest",
                              L"inventory.dll"}) {
    EXPECT_TRUE(GetFileAttributesW((newFolder + L"\\" + file).c_str()) & FILE_ATTRIBUTE_READONLY) << toUtf8(file);
  }
  // What was checked is held until the switch: nobody can write a staged file, changed or linked.
  for (const wchar_t* file : {L"core.dll", L"plug.dll"}) {
    const FileHandle writer = openFile(newFolder + L"\\" + file, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                                      FILE_SHARE_DELETE);
    EXPECT_FALSE(writer.valid()) << toUtf8(file);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION}) << toUtf8(file);
  }
  folders.release();
  EXPECT_TRUE(openFile(newFolder + L"\\core.dll", GENERIC_READ, FILE_SHARE_READ).valid());

  // One rename of the executable switches every part.
  switchTargetTo(newExecutable);
  const auto report = startTheApplication();
  EXPECT_EQ(report.at("app"), "2.0.0.0");
  EXPECT_EQ(report.at("core"), toUtf8(L"2.0.0.0 " + newFolder + L"\\core.dll"));
  EXPECT_EQ(report.at("plug"), toUtf8(L"plug " + newFolder + L"\\plug.dll"));
  EXPECT_EQ(report.at("extra"), toUtf8(L"2.0.0.0 " + newFolder + L"\\plugins\\extra.dll"));
  EXPECT_EQ(report.at("data"), "the same data in every version");

  DeleteFileW(places.newExe.c_str());  // the update removes the download's executable first
  folders.removeUnnamed(true);
  EXPECT_EQ(folders.leftBehind(), std::vector<std::wstring>{});
  EXPECT_EQ(rootEntries(), (std::vector<std::wstring>{L"App.2.0.0.0", L"App.exe"}));
  EXPECT_FALSE(fileExists(places.newRoot));
}

// The staged folder's check reads what its listing shows: a file put there after its staging, or
// a staged one moved away and another put in its place, is found.
TEST_F(VersionFolderSteps, WhatChangedSinceTheStagingIsFoundByItsCheck) {
  const struct {
    const char* what;
    std::function<void()> change;
    std::wstring difference;
  } cases[] = {
      {"a linked file moved away, another in its place",
       [&] {
         ASSERT_TRUE(MoveFileW((newFolder + L"\\plug.dll").c_str(), (scratch / L"plug.dll").c_str()));
         writeFile(newFolder + L"\\plug.dll", readFile(scratch / L"plug.dll") + "more");
       },
       L"plug.dll: another size or content than the inventory's"},
      {"a file put there", [&] { writeFile(newFolder + L"\\plugins\\late.dll", "late"); },
       L"plugins\\late.dll: not in the inventory"},
  };
  for (const auto& c : cases) {
    removeTree(newFolder);
    DeleteFileW((scratch / L"plug.dll").c_str());
    VersionFolders folders(places, false);
    const std::string newExecutable = readFile(places.newExe);
    const FileHandle installed = openFile(places.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_FALSE(folders.decide());
    ASSERT_FALSE(folders.check(newExecutable, installed.get()));
    ASSERT_FALSE(folders.stage());
    c.change();
    EXPECT_EQ(folders.checkStaged().text(), L"inventory " + newFolder + L": " + c.difference) << c.what;
    folders.removeUnnamed(false);
  }
}

// Which folders the update may remove is decided by what every manifest beside the target names:
// a folder that any of them names stays, however it is named there.
TEST_F(VersionFolderSteps, WhatAnythingHereNamesStays) {
  const struct {
    const char* what;
    std::function<void()> name;  // version 1's folder, beside the target
  } cases[] = {
      {"nothing else names it (it goes)", [] {}},
      {"another program's external manifest",
       [&] {
         copyTree(probeAppPath(), root + L"\\Tool.exe");
         writeFile(root + L"\\Tool.exe.manifest", manifestNaming({L"App.1.0.0.0"}));
       }},
      {"a DLL's own manifest",
       [&] {
         copyTree(installedFolder + L"\\core.dll", root + L"\\helper.dll");
         replaceManifest(root + L"\\helper.dll", manifestNaming({L"App.1.0.0.0"}), 2);
       }},
      {"another program's staged copy", [&] { copyTree(layout(L"v1\\App.exe"), root + L"\\Tool.exe.partial"); }},
      {"another program, by the folder's name with a trailing dot",
       [&] {
         copyTree(layout(L"v1\\App.exe"), root + L"\\Tool.exe");
         replaceManifest(root + L"\\Tool.exe", manifestNaming({L"App.1.0.0.0."}));
       }},
      {"the new version, as a second assembly",
       [&] { replaceManifest(places.newExe, manifestNaming({L"App.2.0.0.0", L"App.1.0.0.0"})); }},
  };
  for (const auto& c : cases) {
    removeTree(root);
    makeFolder(root);
    copyTree(layout(L"v1\\App.exe"), places.target);
    copyTree(layout(L"v1\\App.1.0.0.0"), installedFolder);
    makeNewRoot(L"v2");
    c.name();
    VersionFolders folders(places, false);
    const Error staged = stageTheNewFolder(folders);
    ASSERT_FALSE(staged) << c.what << ": " << toUtf8(staged.text());
    folders.release();
    switchTargetTo(readFile(places.newExe));
    folders.removeUnnamed(true);
    const bool named = c.what[0] != 'n';
    EXPECT_EQ(fileExists(installedFolder), named) << c.what;
    if (named) {
      EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0"))) << c.what;
    }
  }
}

// What an earlier run of this target left (recorded beside it) goes before the new folder is
// staged, while nothing runs; a version folder of nobody's record stays, and so does a recorded
// name whose folder is another now.
TEST_F(VersionFolderSteps, WhatEarlierRunsLeftGoesAndNothingElse) {
  const std::wstring leftover = root + L"\\App.0.9.0.0", unrecorded = root + L"\\App.0.8.0.0",
                     replaced = root + L"\\App.0.7.0.0";
  for (const std::wstring& folder : {leftover, unrecorded, replaced}) {
    copyTree(layout(L"v1\\App.1.0.0.0"), folder);
  }
  std::string record = leftoverLine({identityAt(leftover), L"App.0.9.0.0"}) +
                       leftoverLine({identityAt(replaced), L"App.0.7.0.0"});
  // Another folder under the recorded name (made while the first is still there: a file system
  // may give a folder made later the number of one removed).
  ASSERT_TRUE(MoveFileW(replaced.c_str(), (replaced + L".gone").c_str()));
  copyTree(layout(L"v1\\App.1.0.0.0"), replaced);
  removeTree(replaced + L".gone");
  writeFile(places.target + L".leftovers", record);

  VersionFolders folders(places, false);
  ASSERT_FALSE(folders.decide());
  ASSERT_FALSE(folders.check(readFile(places.newExe), INVALID_HANDLE_VALUE));
  EXPECT_TRUE(fileExists(leftover)) << "removed before the download was checked";
  ASSERT_FALSE(folders.stage());
  EXPECT_FALSE(fileExists(leftover));
  EXPECT_TRUE(fileExists(unrecorded));
  EXPECT_TRUE(fileExists(replaced));
  // Until the run ends, the record names what the run may leave: the installed folder and the new one.
  const std::vector<Leftover> recorded = leftoversIn(readFile(places.target + L".leftovers"));
  std::vector<std::wstring> names;
  for (const Leftover& each : recorded) names.push_back(each.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"App.1.0.0.0", L"App.2.0.0.0"}));
  ASSERT_FALSE(folders.checkStaged());
  folders.release();
  switchTargetTo(readFile(places.newExe));
  folders.removeUnnamed(true);
  EXPECT_FALSE(fileExists(places.target + L".leftovers"));
  EXPECT_EQ(rootEntries(), (std::vector<std::wstring>{L"App.0.7.0.0", L"App.0.8.0.0", L"App.2.0.0.0", L"App.exe"}));
}

}  // namespace
