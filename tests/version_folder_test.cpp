// The steps of an update of a whole application (version_folder.h), taken in the order an update
// takes them, on the layout application (tests/layout_app): App.exe beside the folder of its
// version, which its manifest names. Version 1 is installed; a new root is made from a build.
#include <gtest/gtest.h>

#include <windows.h>
#include <wintrust.h>

#include <functional>

#include "error.h"
#include "file_ops.h"
#include "test_support.h"
#include "text.h"
#include "version_folder.h"

namespace {

using namespace std::chrono_literals;

class VersionFolderSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::wstring& folder : {root, reports}) makeFolder(folder);
    copyTree(layout(L"v1\\App.exe"), folders.target);
    copyTree(layout(L"v1\\App.1.0.0.0"), installedFolder);
  }

  static std::wstring layout(const std::wstring& path) { return buildFolder() + L"\\layout\\" + path; }

  // A new root holding the build `name`'s executable and version folder.
  void makeNewRoot(const std::wstring& name) {
    removeTree(folders.newRoot);
    makeFolder(folders.newRoot);
    copyTree(layout(name + L"\\App.exe"), folders.newRoot + L"\\App.exe");
    copyTree(layout(name + L"\\App.2.0.0.0"), newFolderInTheRoot);
  }

  // Puts `program` at the target by a rename, as an update does; the application's last start may
  // keep the target busy for a moment after it has ended.
  void switchTargetTo(const std::string& program) {
    const std::wstring next = folders.target + L".next";
    writeFile(next, program);
    EXPECT_TRUE(waitUntil([&] { return MoveFileExW(next.c_str(), folders.target.c_str(), MOVEFILE_REPLACE_EXISTING); },
                          5s));
  }

  // Starts the application at the target and returns what it reported: its version and where each
  // of its parts came from.
  std::map<std::string, std::string> startTheApplication() {
    const std::wstring report = reports + L"\\App-report.txt";
    DeleteFileW(report.c_str());
    StartedProcess app = startProcess(folders.target, L"App.exe", {{{L"PROBE_REPORT_DIR", reports}}, root, L""});
    waitForExit(app, 10s);
    return readReport(report);
  }

  ScratchFolder scratch{L"folders"};
  const std::wstring root = scratch / L"Demo";
  const std::wstring reports = scratch / L"reports";
  const std::wstring installedFolder = root + L"\\App.1.0.0.0";
  const std::wstring newFolder = root + L"\\App.2.0.0.0";
  VersionFolders folders{root + L"\\App.exe", root + L"\\App.exe.bak", root, scratch / L"new root", L""};
  const std::wstring newFolderInTheRoot = folders.newRoot + L"\\App.2.0.0.0";
};

TEST_F(VersionFolderSteps, StageCheckSwitchAndCleanUp) {
  makeNewRoot(L"v2");
  const FileIdentity unchanged[] = {locate(installedFolder + L"\\plug.dll").file,
                                    locate(installedFolder + L"\\data.txt").file};
  const std::string newExecutable = readFile(folders.newRoot + L"\\App.exe");

  // Staged beside the installed folder, which stays as it was.
  const Error staged = stageNewVersionFolder(folders, newExecutable);
  ASSERT_FALSE(staged) << toUtf8(staged.text());
  EXPECT_EQ(folders.newFolderName, L"App.2.0.0.0");
  EXPECT_TRUE(sameTree(newFolder, newFolderInTheRoot));
  EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0")));
  EXPECT_FALSE(fileExists(newFolder + L".partial"));
  // The unchanged files are the installed ones under a second name; a changed one is a new file.
  EXPECT_TRUE(locate(newFolder + L"\\plug.dll").file == unchanged[0]);
  EXPECT_TRUE(locate(newFolder + L"\\data.txt").file == unchanged[1]);
  EXPECT_FALSE(locate(newFolder + L"\\core.dll").file == locate(newFolderInTheRoot + L"\\core.dll").file);
  // Nothing names it yet: version 1 still starts whole.
  EXPECT_EQ(startTheApplication().at("core"), toUtf8(L"1.0.0.0 " + installedFolder + L"\\core.dll"));

  // Unsigned and without an inventory: nothing to check it against.
  FileHandle installed = openFile(folders.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  const Error checked = checkNewVersionFolder(folders, installed.get(), newExecutable);
  EXPECT_FALSE(checked) << toUtf8(checked.text());
  installed.reset();

  // One rename of the executable switches every part.
  switchTargetTo(newExecutable);
  const auto report = startTheApplication();
  EXPECT_EQ(report.at("app"), "2.0.0.0");
  EXPECT_EQ(report.at("core"), toUtf8(L"2.0.0.0 " + newFolder + L"\\core.dll"));
  EXPECT_EQ(report.at("plug"), toUtf8(L"plug " + newFolder + L"\\plug.dll"));
  EXPECT_EQ(report.at("extra"), toUtf8(L"2.0.0.0 " + newFolder + L"\\plugins\\extra.dll"));
  EXPECT_EQ(report.at("data"), "the same data in every version");

  DeleteFileW((folders.newRoot + L"\\App.exe").c_str());  // the update removes the download's executable first
  removeWhatNoVersionNames(folders);
  EXPECT_FALSE(fileExists(installedFolder));
  EXPECT_FALSE(fileExists(folders.newRoot));
  EXPECT_TRUE(sameTree(newFolder, layout(L"v2\\App.2.0.0.0")));
}

TEST_F(VersionFolderSteps, FolderOfAFailedUpdateGoesOnceNothingNamesIt) {
  makeNewRoot(L"v2crash");
  ASSERT_FALSE(stageNewVersionFolder(folders, readFile(folders.newRoot + L"\\App.exe")));
  // While the target names it (the old version could not be put back) it stays.
  switchTargetTo(readFile(folders.newRoot + L"\\App.exe"));
  removeNewVersionFolder(folders);
  EXPECT_TRUE(fileExists(newFolder));
  // Once the old version is back, the folder would never be started.
  switchTargetTo(readFile(layout(L"v1\\App.exe")));
  removeNewVersionFolder(folders);
  EXPECT_FALSE(fileExists(newFolder));
  EXPECT_FALSE(fileExists(newFolder + L".partial"));
  EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0")));
  EXPECT_TRUE(fileExists(newFolderInTheRoot + L"\\core.dll"));  // the download stays
}

TEST_F(VersionFolderSteps, NewRootThatCannotBeInstalledIsRefusedAndChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> makeRoot;
    std::wstring refusal;  // from staging or, where that passes, from the check
  };
  const Case cases[] = {
      {"without the folder its executable names",
       [&] {
         makeNewRoot(L"v2");
         removeTree(newFolderInTheRoot);
       },
       L"folder " + folders.newRoot + L": the new executable names no version folder in it"},
      {"naming the installed version's folder, with other files in it",
       [&] {
         removeTree(folders.newRoot);
         makeFolder(folders.newRoot);
         copyTree(layout(L"v1\\App.exe"), folders.newRoot + L"\\App.exe");
         copyTree(layout(L"v1\\App.1.0.0.0"), folders.newRoot + L"\\App.1.0.0.0");
         writeFile(folders.newRoot + L"\\App.1.0.0.0\\data.txt", "other data");
       },
       L"folder " + installedFolder + L": the installed version's folder holds other files than " + folders.newRoot +
           L"\\App.1.0.0.0"},
  };
  for (const Case& c : cases) {
    c.makeRoot();
    const std::string newExecutable = readFile(folders.newRoot + L"\\App.exe");
    Error error = stageNewVersionFolder(folders, newExecutable);
    if (!error) {
      const FileHandle installed = openFile(folders.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
      error = checkNewVersionFolder(folders, installed.get(), newExecutable);
    }
    EXPECT_EQ(toUtf8(error.text()), toUtf8(c.refusal)) << c.what;
    EXPECT_TRUE(readFile(folders.target) == readFile(layout(L"v1\\App.exe"))) << c.what;  // programs: no byte dump
    EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0"))) << c.what;
    EXPECT_FALSE(fileExists(newFolder)) << c.what;
  }

  // A new root inside a version folder beside the target would be written or removed by the update.
  const struct {
    std::wstring newRoot;
    bool inside;
  } places[] = {
      {installedFolder + L"\\update", true},
      {newFolder + L".partial\\update", true},
      {root + L"\\updates\\3", false},  // a folder of the application's own, not a version's
      {scratch / L"elsewhere", false},
  };
  makeFolder(root + L"\\updates");
  for (const auto& place : places) {
    VersionFolders other = folders;
    other.newRoot = place.newRoot;
    EXPECT_EQ(isInAVersionFolderHere(other), place.inside) << toUtf8(place.newRoot);
  }
}

TEST_F(VersionFolderSteps, WhatEarlierRunsLeftIsCompletedOrRemovedAndNothingElse) {
  // Beside the installed version: a staging cut short, a whole folder under the new version's name
  // that nothing names (and that holds other files), an older version's folder, one that an old run
  // was removing, and the user's own folder.
  makeNewRoot(L"v2");
  copyTree(layout(L"v2\\App.2.0.0.0"), newFolder + L".partial");
  DeleteFileW((newFolder + L".partial\\core.dll").c_str());
  copyTree(layout(L"v1\\App.1.0.0.0"), newFolder);
  const std::wstring older = root + L"\\App.0.9.0.0";
  makeFolder(older);
  writeFile(older + L"\\App.0.9.0.0.manifest", "<assembly/>");
  const std::wstring beingRemoved = root + L"\\App.0.8.0.0.partial";
  makeFolder(beingRemoved);
  writeFile(beingRemoved + L"\\App.0.8.0.0.manifest", "<assembly/>");
  const std::wstring usersFolder = root + L"\\Data";
  makeFolder(usersFolder);
  writeFile(usersFolder + L"\\notes.txt", "the user's");

  const std::string newExecutable = readFile(folders.newRoot + L"\\App.exe");
  ASSERT_FALSE(stageNewVersionFolder(folders, newExecutable));
  EXPECT_TRUE(sameTree(newFolder, layout(L"v2\\App.2.0.0.0")));
  switchTargetTo(newExecutable);
  removeWhatNoVersionNames(folders);

  for (const std::wstring& gone : {newFolder + L".partial", installedFolder, older, beingRemoved}) {
    EXPECT_FALSE(fileExists(gone)) << toUtf8(gone);
  }
  EXPECT_TRUE(sameTree(newFolder, layout(L"v2\\App.2.0.0.0")));
  EXPECT_EQ(readFile(usersFolder + L"\\notes.txt"), "the user's");
}

TEST_F(VersionFolderSteps, FolderThatAnotherProgramHereNamesStays) {
  // Another program shares the application's folder and keeps its version in a folder there: a
  // copy of version 1's executable under another name, naming version 1's folder.
  makeNewRoot(L"v2");
  const std::string newExecutable = readFile(folders.newRoot + L"\\App.exe");
  ASSERT_FALSE(stageNewVersionFolder(folders, newExecutable));
  switchTargetTo(newExecutable);
  const std::wstring otherProgram = root + L"\\Tool.EXE";
  copyTree(layout(L"v1\\App.exe"), otherProgram);
  removeWhatNoVersionNames(folders);
  EXPECT_TRUE(sameTree(installedFolder, layout(L"v1\\App.1.0.0.0")));
  // Without it, nothing names the folder any more.
  DeleteFileW(otherProgram.c_str());
  removeWhatNoVersionNames(folders);
  EXPECT_FALSE(fileExists(installedFolder));
  EXPECT_TRUE(sameTree(newFolder, layout(L"v2\\App.2.0.0.0")));
}

TEST_F(VersionFolderSteps, TheFolderIsCheckedAgainstItsInventory) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed files are built by make_signed_apps.sh";
  const std::wstring signedFiles = buildFolder() + L"\\signed\\";
  const std::wstring unsignedInventory = layout(L"inventory.dll");
  const std::wstring inventory = newFolder + L"\\inventory.dll";
  const auto inFolder = [&](const std::wstring& what) { return L"inventory " + newFolder + L": " + what; };
  struct Case {
    const char* what;
    bool signedApplication;  // versions 1 and 2 signed by A, or both unsigned
    std::wstring inventory;  // the inventory.dll in the new root's folder; "" for none
    std::function<void()> change;  // to the staged folder before the check
    std::wstring refusal;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"unsigned, without an inventory", false, L"", nothing, L""},
      {"unsigned, with its inventory", false, unsignedInventory, nothing, L""},
      {"a file more", false, unsignedInventory, [&] { writeFile(newFolder + L"\\plugins\\more.dll", "more"); },
       inFolder(L"plugins\\more.dll: not in the inventory")},
      {"a file changed", false, unsignedInventory, [&] { writeFile(newFolder + L"\\data.txt", "other data"); },
       inFolder(L"data.txt: another size or content than the inventory's")},
      {"a file missing", false, unsignedInventory, [&] { DeleteFileW((newFolder + L"\\core.dll").c_str()); },
       inFolder(L"core.dll: missing")},
      {"signed, with its publisher's inventory", true, signedFiles + L"A-inventory-v2.dll", nothing, L""},
      {"signed, without an inventory", true, L"", nothing, L"inventory " + inventory + L": missing"},
      {"signed, with an unsigned inventory", true, unsignedInventory, nothing,
       L"signature " + inventory + L": " + systemMessage(TRUST_E_NOSIGNATURE)},
      {"signed, with another publisher's inventory", true, signedFiles + L"B-inventory-v2.dll", nothing,
       L"publisher " + inventory +
           L": \"Another Test Publisher, Another Test Org\" is not \"Quillmere Test Publisher, Quillmere Test Org\""},
      {"signed, a file more than its signed inventory lists", true, signedFiles + L"A-inventory-v2.dll",
       [&] { writeFile(newFolder + L"\\more.txt", "more"); }, inFolder(L"more.txt: not in the inventory")},
  };
  for (const Case& c : cases) {
    removeTree(root);
    makeFolder(root);
    copyTree(layout(L"v1\\App.1.0.0.0"), installedFolder);
    copyTree(c.signedApplication ? signedFiles + L"A-layout-v1.exe" : layout(L"v1\\App.exe"), folders.target);
    makeNewRoot(L"v2");
    if (c.signedApplication) copyTree(signedFiles + L"A-layout-v2.exe", folders.newRoot + L"\\App.exe");
    if (!c.inventory.empty()) copyTree(c.inventory, newFolderInTheRoot + L"\\inventory.dll");
    const std::string newExecutable = readFile(folders.newRoot + L"\\App.exe");
    ASSERT_FALSE(stageNewVersionFolder(folders, newExecutable)) << c.what;
    c.change();

    const FileHandle installed = openFile(folders.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    const Error error = checkNewVersionFolder(folders, installed.get(), newExecutable);
    EXPECT_EQ(toUtf8(error.text()), toUtf8(c.refusal)) << c.what;
  }
}

}  // namespace
