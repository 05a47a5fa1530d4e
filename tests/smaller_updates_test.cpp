// The kit's calls for smaller updates, made by a running application on the kit (the probe, in
// the version-folder layout): filesToFetch against the running version's folder, and
// prepareUpdate while it runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <set>

#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Report = std::map<std::string, std::string>;

// The probe installed as App.exe beside App.1.0.0.0, the folder its manifest names, with the
// updater it ships beside it.
class RunningApplication : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::wstring& path : {root, folder, temp}) makeFolder(path);
    copyExisting(buildFolder() + L"\\probe_folder_v1.exe", root + L"\\App.exe");
    copyExisting(buildFolder() + L"\\updater.exe", root + L"\\updater.exe");
    writeFile(folder + L"\\App.1.0.0.0.manifest", assemblyManifest(1));
  }

  static std::string assemblyManifest(int major) {
    const std::string version = std::to_string(major) + ".0.0.0";
    return "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><assemblyIdentity "
           "type=\"win32\" name=\"App." + version + "\" version=\"" + version +
           "\" processorArchitecture=\"amd64\"/></assembly>";
  }

  // Runs the application with `environment` and returns what it reported.
  Report run(std::map<std::wstring, std::wstring> environment) {
    environment.emplace(L"PROBE_REPORT_DIR", scratch.path());
    environment.emplace(L"TMP", temp);
    environment.emplace(L"TEMP", temp);
    const std::wstring report = scratch / L"App-report.txt";
    DeleteFileW(report.c_str());
    const StartedProcess app = startProcess(root + L"\\App.exe", L"App.exe", {environment, root, L""});
    waitForExit(app, 60s);
    return readReport(report);
  }

  ScratchFolder scratch{L"smaller-updates"};
  const std::wstring root = scratch / L"App";
  const std::wstring folder = root + L"\\App.1.0.0.0";
  const std::wstring temp = scratch / L"temp";
};

// The probe's report of a list: "<path> <size> <SHA-256>" for each file of `inventory` (an
// inventory text) whose path is in `paths`, in its order.
std::string listed(const std::string& inventory, const std::set<std::wstring>& paths) {
  std::string files;
  for (const std::string& line : splitLines(inventory)) {
    const std::string sha256 = line.substr(0, 64);
    const std::string rest = line.substr(65);  // "<size> <path>"
    const std::string path = rest.substr(rest.find(' ') + 1);
    if (!paths.contains(fromUtf8(path))) continue;
    files += (files.empty() ? "" : ",") + path + " " + rest.substr(0, rest.find(' ')) + " " + sha256;
  }
  return files;
}

// What a new version's folder needs: the files the running version's folder does not have as
// listed, wherever its inventory lists them; a file modified since its install is fetched.
TEST_F(RunningApplication, FilesToFetchAreWhatTheRunningVersionLacks) {
  const std::wstring next = scratch / L"next";
  const struct {
    std::wstring path;
    std::string installed;  // "" where the running version has no such file
    std::string next;       // "" where the new version has none
    bool fetched;
  } files[] = {
      {L"data.txt", "the same data", "the same data", false},
      {L"core.dll", "core 1", "core 2", true},
      {L"moved.txt", "moved, the same", "", false},
      {L"sub\\moved.txt", "", "moved, the same", false},
      {L"new.txt", "", "a new file", true},
      {L"modified.txt", "as installed", "as installed", true},  // modified below, after its inventory
  };
  for (const std::wstring& path : {folder + L"\\sub", next, next + L"\\sub"}) makeFolder(path);
  std::set<std::wstring> fetched = {L"App.2.0.0.0.manifest"};
  writeFile(next + L"\\App.2.0.0.0.manifest", assemblyManifest(2));
  for (const auto& file : files) {
    if (!file.installed.empty()) writeFile(folder + L"\\" + file.path, file.installed);
    if (!file.next.empty()) writeFile(next + L"\\" + file.path, file.next);
    if (file.fetched) fetched.insert(file.path);
  }
  writeInventory(folder);
  writeInventory(next);
  writeFile(folder + L"\\modified.txt", "As installed");  // the same size, other bytes

  Report report = run({{L"PROBE_FILES_TO_FETCH", next + L"\\inventory.dll"}});
  EXPECT_EQ(report["fetchreason"], "None") << report["fetcherror"];
  EXPECT_EQ(report["fetch"], listed(inventoryText(next), fetched));

  // Without an inventory of its own, the running version is asked at the same path alone.
  DeleteFileW((folder + L"\\inventory.dll").c_str());
  fetched.insert(L"sub\\moved.txt");
  report = run({{L"PROBE_FILES_TO_FETCH", next + L"\\inventory.dll"}});
  EXPECT_EQ(report["fetch"], listed(inventoryText(next), fetched));

  // What is no inventory lists nothing.
  writeFile(scratch / L"inventory.dll", "<html>Not found</html>");
  report = run({{L"PROBE_FILES_TO_FETCH", scratch / L"inventory.dll"}});
  EXPECT_EQ(report["fetchreason"], "BadDownload");
  EXPECT_EQ(report["fetch"], "");
}

// A signed application takes a list only from an inventory its publisher signed, checked before
// anything else is looked at.
TEST_F(RunningApplication, FilesToFetchForASignedApplicationTrustOnlyItsPublishersInventory) {
  if (!runsUnderWine()) GTEST_SKIP() << "trusting the tests' own authorities would ask the user";
  ASSERT_TRUE(trustTestAuthorities()) << "the signed files are built by make_signed_apps.sh";
  const std::wstring signedFiles = buildFolder() + L"\\signed\\";
  const std::wstring unsignedInventory = scratch / L"unsigned\\inventory.dll";
  makeFolder(scratch / L"unsigned");
  writeFile(scratch / L"unsigned\\data.txt", "the same data in every version");
  writeInventory(scratch / L"unsigned");
  const struct {
    const char* what;
    std::wstring program;
    std::wstring inventory;
    std::string reason;
  } cases[] = {
      {"signed, its publisher's inventory", L"A-v1.exe", signedFiles + L"A-inventory-v2.dll", "None"},
      {"signed, another publisher's", L"A-v1.exe", signedFiles + L"B-inventory-v2.dll", "Untrusted"},
      {"signed, an unsigned inventory", L"A-v1.exe", unsignedInventory, "Untrusted"},
      {"unsigned, any inventory", L"unsigned-v2.exe", signedFiles + L"B-inventory-v2.dll", "None"},
  };
  for (const auto& c : cases) {
    // A program without a version folder: everything listed is fetched.
    copyExisting(signedFiles + c.program, root + L"\\App.exe");
    const Report report = run({{L"PROBE_FILES_TO_FETCH", c.inventory}});
    EXPECT_EQ(report.at("fetchreason"), c.reason) << c.what << ": " << report.at("fetcherror");
    if (c.reason == "None") {
      EXPECT_NE(report.at("fetch").find("core.dll"), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(report.at("fetch"), "") << c.what;
      EXPECT_NE(report.at("fetcherror").find(toUtf8(c.inventory)), std::string::npos) << c.what;
    }
  }
}

// Prepared while the application runs: the new version's folder is ready beside the running one,
// which runs on unchanged; a new root that is not whole is told apart, and leaves nothing.
TEST_F(RunningApplication, PrepareUpdateReadiesTheNewVersionWhileTheApplicationRuns) {
  const std::wstring newRoot = scratch / L"new", newFolder = newRoot + L"\\App.2.0.0.0";
  writeFile(folder + L"\\data.txt", "the same data");
  writeInventory(folder);
  const std::string installed = readFile(root + L"\\App.exe");
  const struct {
    const char* what;
    std::function<void()> change;  // to the new root
    std::string ready, failure;
    std::vector<std::wstring> left;  // in the application's folder
  } cases[] = {
      {"whole", [] {}, "1", "None", {L"App.1.0.0.0", L"App.2.0.0.0", L"App.exe", L"App.exe.leftovers", L"App.exe.prepared", L"updater.exe"}},
      {"only what changed", [&] { DeleteFileW((newFolder + L"\\data.txt").c_str()); }, "1", "None",
       {L"App.1.0.0.0", L"App.2.0.0.0", L"App.exe", L"App.exe.leftovers", L"App.exe.prepared", L"updater.exe"}},
      {"without a changed file", [&] { DeleteFileW((newFolder + L"\\core.dll").c_str()); }, "0", "BadDownload",
       {L"App.1.0.0.0", L"App.exe", L"updater.exe"}},
  };
  for (const auto& c : cases) {
    removeTree(root + L"\\App.2.0.0.0");
    DeleteFileW((root + L"\\App.exe.prepared").c_str());
    DeleteFileW((root + L"\\App.exe.leftovers").c_str());
    removeTree(newRoot);
    makeFolder(newRoot);
    makeFolder(newFolder);
    copyExisting(buildFolder() + L"\\probe_folder_v2.exe", newRoot + L"\\App.exe");
    writeFile(newFolder + L"\\App.2.0.0.0.manifest", assemblyManifest(2));
    writeFile(newFolder + L"\\data.txt", "the same data");
    writeFile(newFolder + L"\\core.dll", "core 2");
    writeInventory(newFolder);
    c.change();

    const Report report = run({{L"PROBE_PREPARE_NEW_VERSION", newRoot}});
    EXPECT_EQ(report.at("ready"), c.ready) << c.what << ": " << report.at("prepareerror");
    EXPECT_EQ(report.at("preparefailure"), c.failure) << c.what;
    if (c.ready == "1") {
      EXPECT_EQ(report.at("preparelast"), toUtf8(L"新版本已准备: " + root + L"\\App.2.0.0.0")) << c.what;
      EXPECT_EQ(readFile(root + L"\\App.2.0.0.0\\data.txt"), "the same data") << c.what;
    } else {
      EXPECT_NE(report.at("prepareerror").find("core.dll: missing"), std::string::npos) << c.what;
    }
    EXPECT_EQ(namesIn(root), c.left) << c.what;
    EXPECT_TRUE(readFile(root + L"\\App.exe") == installed) << c.what;  // a program: no byte dump
    // The private copy and its folder are gone; the updater's log stays.
    EXPECT_EQ(namesIn(temp), std::vector<std::wstring>{L"quillmere-updater.log"}) << c.what;
  }
}

}  // namespace
