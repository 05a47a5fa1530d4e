// findUpdate and downloadUpdate against real servers on 127.0.0.1 (tests/web/servers.sh): nginx,
// which honours ranges and serves https with a certificate of the tests' own authority, and a
// small server of the tests' own for the faults (tests/web/fault_server.py). The application is
// the probe, installed as App.exe beside App.1.0.0.0; the release is version 2 on the server.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <functional>
#include <set>

#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;
using Report = std::map<std::string, std::string>;

// A port nobody listens on now.
unsigned freePort() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(probe);
  return ntohs(address.sin_port);
}

std::string bytesOf(int seed, size_t size) {
  std::string bytes(size, '\0');
  unsigned value = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (char& c : bytes) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 24);
  return bytes;
}

class ReleaseOnAServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runsUnderWine()) GTEST_SKIP() << "the servers are the host's nginx and Python, reached under Wine";
    for (const std::wstring& path : {root, folder, temp, web, releases, release, release + L"\\App.2.0.0.0",
                                     release + L"\\App.2.0.0.0\\sub dir"}) {
      makeFolder(path);
    }
    copyExisting(buildFolder() + L"\\probe_folder_v1.exe", root + L"\\App.exe");
    copyExisting(buildFolder() + L"\\updater.exe", root + L"\\updater.exe");
    install({{L"App.1.0.0.0.manifest", manifest(1)}, {L"data.txt", "the same data"}, {L"core.dll", "core 1"}});
    publish({{L"App.2.0.0.0.manifest", manifest(2)},
             {L"data.txt", "the same data"},
             {L"core.dll", "core 2"},
             {L"large.bin", bytesOf(2, 6 << 20)},
             {L"sub dir\\odd #1 ü.txt", "a name to percent-encode"}});
    writeFile(releases + L"\\latest", "2.0.0.0\n");
    startServers();
  }

  void TearDown() override {
    if (!started_) return;
    runUnixProgram(L"Z:\\bin\\sh", {fromUtf8(unixPath(tests() + L"\\web\\servers.sh")), L"stop", fromUtf8(unixPath(web))},
                   [&] { return fileExists(web + L"\\stopped"); });
  }

  static std::wstring tests() {
    std::wstring source = fromUtf8(UPDATER_TESTS_SOURCE);
    if (!source.empty() && source[0] == L'/') source = L"Z:" + source;  // a Unix path, under Wine
    std::replace(source.begin(), source.end(), L'/', L'\\');
    return source;
  }

  static std::string manifest(int major) {
    const std::string version = std::to_string(major) + ".0.0.0";
    return "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"><assemblyIdentity "
           "type=\"win32\" name=\"App." + version + "\" version=\"" + version +
           "\" processorArchitecture=\"amd64\"/></assembly>";
  }

  // The installed version's folder, with its inventory.
  void install(const std::map<std::wstring, std::string>& files) {
    removeTree(folder);
    makeFolder(folder);
    for (const auto& [path, content] : files) writeFile(folder + L"\\" + path, content);
    writeInventory(folder);
  }

  // Version 2 on the server: probe_folder_v2.exe as App.exe beside App.2.0.0.0 and its inventory.
  void publish(const std::map<std::wstring, std::string>& files) {
    copyExisting(buildFolder() + L"\\probe_folder_v2.exe", release + L"\\App.exe");
    for (const auto& [path, content] : files) writeFile(release + L"\\App.2.0.0.0\\" + path, content);
    writeInventory(release + L"\\App.2.0.0.0");
  }

  void startServers() {
    ports_ = {freePort(), freePort(), freePort()};
    std::vector<std::wstring> arguments = {fromUtf8(unixPath(tests() + L"\\web\\servers.sh")), L"start",
                                           fromUtf8(unixPath(web)), fromUtf8(unixPath(releases))};
    for (unsigned port : ports_) arguments.push_back(std::to_wstring(port));
    started_ = true;
    ASSERT_TRUE(runUnixProgram(L"Z:\\bin\\sh", arguments, [&] { return fileExists(web + L"\\ready"); }))
        << readFile(web + L"\\servers.log");
    // The tests' own authority, trusted in the build's own prefix alone.
    const std::string authority = readFile(web + L"\\authority.der");
    ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"Root", reinterpret_cast<const BYTE*>(authority.data()),
                                                        static_cast<DWORD>(authority.size())));
  }

  std::wstring http() const { return L"http://127.0.0.1:" + std::to_wstring(ports_[0]); }
  // By name: Wine's WinHTTP matches a certificate's DNS names, not its IP addresses.
  std::wstring https() const { return L"https://localhost:" + std::to_wstring(ports_[1]); }
  std::wstring faulty(const std::wstring& mode) const {
    return L"http://127.0.0.1:" + std::to_wstring(ports_[2]) + L"/" + mode;
  }

  // Runs the application with `environment` and returns what it reported.
  Report run(std::map<std::wstring, std::wstring> environment) {
    environment.emplace(L"PROBE_REPORT_DIR", scratch.path());
    environment.emplace(L"TMP", temp);
    environment.emplace(L"TEMP", temp);
    DeleteFileW(report.c_str());
    // Emptied, not removed: nginx writes on into the file it opened.
    for (const wchar_t* log : {L"access.log", L"fault.log"}) writeFile(web + L"\\" + log, "");
    const StartedProcess app = startProcess(root + L"\\App.exe", L"App.exe", {environment, root, L""});
    waitForExit(app, 120s);
    return readReport(report);
  }

  // downloadUpdate of version 2 from `base` into newRoot.
  Report download(const std::wstring& base, std::map<std::wstring, std::wstring> environment = {}) {
    environment.emplace(L"PROBE_DOWNLOAD", base);
    environment.emplace(L"PROBE_DOWNLOAD_VERSION", L"2.0.0.0");
    environment.emplace(L"PROBE_DOWNLOAD_ROOT", newRoot);
    environment.emplace(L"PROBE_ALLOW_HTTP", L"1");
    return run(environment);
  }

  // The requests a server's log holds, as "<method> <path> <range>" (its status left out).
  std::vector<std::string> requests(const std::wstring& log) const {
    std::vector<std::string> found;
    for (std::string line : splitLines(readFile(web + L"\\" + log))) found.push_back(line.substr(0, line.rfind(' ')));
    return found;
  }

  // The release's file `path` (of its version folder) as a request's path names it.
  static std::string served(const std::string& path) { return "/2.0.0.0/App.2.0.0.0/" + path; }

  ScratchFolder scratch{L"download"};
  const std::wstring root = scratch / L"App";
  const std::wstring folder = root + L"\\App.1.0.0.0";
  const std::wstring temp = scratch / L"temp";
  const std::wstring web = scratch / L"web";
  const std::wstring releases = scratch / L"releases";
  const std::wstring release = releases + L"\\2.0.0.0";
  const std::wstring newRoot = scratch / L"new\\2.0.0.0";
  const std::wstring report = scratch / L"App-report.txt";

 private:
  std::vector<unsigned> ports_;
  bool started_ = false;
};

// The first download takes every file; the next release only what the running version lacks, and
// the new root it makes is whole for the updater.
TEST_F(ReleaseOnAServer, DownloadsWhatTheRunningVersionLacksAndNothingMore) {
  const std::string odd = "sub%20dir/odd%20%231%20%C3%BC.txt";
  const std::vector<std::string> changed = {"GET " + served("App.2.0.0.0.manifest") + " -",
                                            "GET " + served("core.dll") + " -", "GET " + served("large.bin") + " -",
                                            "GET " + served(odd) + " -"};
  const struct {
    const char* what;
    std::string installedData;
    std::vector<std::string> fetched;  // besides the inventory and the executable
  } cases[] = {
      {"a first download: nothing in common", "other data", [&] {
         std::vector<std::string> all = changed;
         all.insert(all.begin() + 2, "GET " + served("data.txt") + " -");  // in the inventory's order
         return all;
       }()},
      {"the next release: only what changed", "the same data", changed},
  };
  for (const auto& c : cases) {
    install({{L"App.1.0.0.0.manifest", manifest(1)}, {L"data.txt", c.installedData}, {L"core.dll", "core 1"}});
    removeTree(scratch / L"new");
    const Report done = download(http(), {{L"PROBE_PREPARE_NEW_VERSION", newRoot}});
    EXPECT_EQ(done.at("downloadoutcome"), "Ready") << c.what << ": " << done.at("downloaderror");
    // What was asked for, in that order: the inventory, the executable's length, the files, the executable.
    std::vector<std::string> expected = {"GET " + served("inventory.dll") + " -", "HEAD /2.0.0.0/App.exe -"};
    expected.insert(expected.end(), c.fetched.begin(), c.fetched.end());
    expected.push_back("GET /2.0.0.0/App.exe -");
    EXPECT_EQ(requests(L"access.log"), expected) << c.what;
    // What came is what was published, and the rest is the installed version's.
    EXPECT_TRUE(readFile(newRoot + L"\\App.exe") == readFile(release + L"\\App.exe")) << c.what;
    for (const wchar_t* path : {L"App.2.0.0.0.manifest", L"inventory.dll", L"core.dll", L"large.bin", L"sub dir\\odd #1 ü.txt"}) {
      EXPECT_TRUE(readFile(newRoot + L"\\App.2.0.0.0\\" + path) == readFile(release + L"\\App.2.0.0.0\\" + path))
          << c.what << ": " << toUtf8(path);
    }
    EXPECT_EQ(fileExists(newRoot + L"\\App.2.0.0.0\\data.txt"), c.installedData != "the same data") << c.what;
    EXPECT_EQ(done.at("downloadbytes"), done.at("downloadtotal")) << c.what;
    EXPECT_EQ(done.at("progressdone"), done.at("downloadtotal")) << c.what;
    EXPECT_EQ(done.at("progresstotalchanged"), "0") << c.what;
    std::printf("%s: %s bytes, progress told %s times, at most %s ms apart\n", c.what, done.at("downloadbytes").c_str(),
                done.at("progresscalls").c_str(), done.at("progresslongestgap").c_str());
    // The updater takes that new root: the rest comes from the installed version.
    EXPECT_EQ(done.at("ready"), "1") << c.what << ": " << done.at("prepareerror");
  }
}

// A transfer that breaks off in the middle of the largest file resumes where the server honours
// ranges, and starts again where it does not; either way the file is whole.
TEST_F(ReleaseOnAServer, ATransferThatBreaksOffResumesOrStartsAgain) {
  const struct {
    std::wstring mode;
    std::string second;  // the second request for large.bin
  } cases[] = {
      {L"drop", "GET /drop" + served("large.bin") + " bytes=3145728-"},
      {L"dropnoranges", "GET /dropnoranges" + served("large.bin") + " bytes=3145728-"},
  };
  for (const auto& c : cases) {
    removeTree(scratch / L"new");
    const Report done = download(faulty(c.mode));
    EXPECT_EQ(done.at("downloadoutcome"), "Ready") << toUtf8(c.mode) << ": " << done.at("downloaderror");
    EXPECT_TRUE(readFile(newRoot + L"\\App.2.0.0.0\\large.bin") == readFile(release + L"\\App.2.0.0.0\\large.bin"))
        << toUtf8(c.mode);
    const std::vector<std::string> asked = requests(L"fault.log");
    std::vector<std::string> large;
    for (const std::string& request : asked) {
      if (request.find("large.bin") != std::string::npos) large.push_back(request);
    }
    ASSERT_EQ(large.size(), 2u) << toUtf8(c.mode) << ::testing::PrintToString(asked);
    EXPECT_EQ(large[1], c.second) << toUtf8(c.mode);
    // The server that ignores the range sent it all again: 6 MiB and the half that broke off.
    const std::uint64_t bytes = std::stoull(done.at("downloadbytes")), total = std::stoull(done.at("downloadtotal"));
    EXPECT_EQ(bytes - total, c.mode == L"drop" ? 0u : 3145728u) << toUtf8(c.mode);
  }
}

// Refusals and failures: each says why, and leaves nothing in the new root's place.
TEST_F(ReleaseOnAServer, FailuresAreTypedAndLeaveNothing) {
  const struct {
    const char* what;
    std::function<std::wstring()> base;  // after any change to the release
    std::map<std::wstring, std::wstring> environment;
    std::string outcome;
    std::string says;  // in the error, or the file or the status where that is what tells
  } cases[] = {
      {"a file not as listed: fetched once more, then BadDownload", [&] { return faulty(L"corrupt-core.dll"); }, {},
       "BadDownload", "App.2.0.0.0\\core.dll"},
      {"a release that is not there", [&] { return http() + L"/nothing"; }, {}, "ServerError", "404"},
      {"a server error", [&] { return faulty(L"status-500"); }, {}, "ServerError", "500"},
      {"no server", [&] { return L"http://127.0.0.1:" + std::to_wstring(freePort()); }, {}, "NoNetwork",
       "could not be reached"},
      {"plain http, not allowed", [&] { return http(); }, {{L"PROBE_ALLOW_HTTP", L""}}, "Untrusted", "plain http"},
      {"a redirect from https to http", [&] { return https() + L"/to-http"; }, {}, "Untrusted", "redirect"},
      {"cancelled from the progress callback", [&] { return http(); }, {{L"PROBE_CANCEL_AT", L"1048576"}}, "Cancelled",
       "cancelled"},
  };
  for (const auto& c : cases) {
    removeTree(scratch / L"new");
    const Report done = download(c.base(), c.environment);
    EXPECT_EQ(done.at("downloadoutcome"), c.outcome) << c.what << ": " << done.at("downloaderror");
    const std::string told = done.at("downloaderror") + " " + done.at("downloadfile") + " " + done.at("downloadstatus");
    EXPECT_NE(told.find(c.says), std::string::npos) << c.what << ": " << told;
    EXPECT_FALSE(fileExists(scratch / L"new")) << c.what << ": " << ::testing::PrintToString(namesIn(newRoot));
  }
  // The file not as listed was asked for twice, and nothing after it.
  removeTree(scratch / L"new");
  download(faulty(L"corrupt-core.dll"));
  const std::vector<std::string> asked = requests(L"fault.log");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "GET /corrupt-core.dll" + served("core.dll") + " -"), 2)
      << ::testing::PrintToString(asked);
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const std::string& r) { return r.find("App.exe") != std::string::npos; }),
            1)  // the HEAD before the first file only
      << ::testing::PrintToString(asked);
}

// A signed application takes a release only with an inventory its publisher signed, and asks
// for nothing else of one it did not.
TEST_F(ReleaseOnAServer, SignedApplicationAsksNothingMoreOfAForeignRelease) {
  ASSERT_TRUE(trustTestAuthorities()) << "the signed files are built by make_signed_apps.sh";
  const std::wstring signedFiles = buildFolder() + L"\\signed\\";
  copyExisting(signedFiles + L"A-v1.exe", root + L"\\App.exe");  // a program without a version folder
  removeTree(release + L"\\App.2.0.0.0");
  copyTree(buildFolder() + L"\\layout\\v2\\App.2.0.0.0", release + L"\\App.2.0.0.0");
  copyExisting(signedFiles + L"A-v2.exe", release + L"\\App.exe");
  const struct {
    std::wstring inventory;
    std::string outcome;
  } cases[] = {{L"A-inventory-v2.dll", "Ready"}, {L"B-inventory-v2.dll", "Untrusted"}};
  for (const auto& c : cases) {
    DeleteFileW((release + L"\\App.2.0.0.0\\inventory.dll").c_str());
    copyExisting(signedFiles + c.inventory, release + L"\\App.2.0.0.0\\inventory.dll");
    removeTree(scratch / L"new");
    const Report done = download(http());
    EXPECT_EQ(done.at("downloadoutcome"), c.outcome) << toUtf8(c.inventory) << ": " << done.at("downloaderror");
    const std::vector<std::string> asked = requests(L"access.log");
    if (c.outcome == "Untrusted") {
      EXPECT_EQ(asked, std::vector<std::string>{"GET " + served("inventory.dll") + " -"});
    } else {
      EXPECT_TRUE(readFile(newRoot + L"\\App.2.0.0.0\\core.dll") == readFile(release + L"\\App.2.0.0.0\\core.dll"));
    }
  }
}

// findUpdate offers only a newer version, over http and https alike.
TEST_F(ReleaseOnAServer, FindUpdateOffersOnlyANewerVersion) {
  const struct {
    const char* what;
    std::string latest;  // "" for none on the server
    std::function<std::wstring()> base;
    std::string outcome, version;
  } cases[] = {
      {"a newer version", "2.0.0.0\n", [&] { return http(); }, "Newer", "2.0.0.0"},
      {"a newer version, over https", "2.0.0.0\n", [&] { return https(); }, "Newer", "2.0.0.0"},
      {"through a redirect to https", "2.0.0.0\n", [&] { return http() + L"/to-https"; }, "Newer", "2.0.0.0"},
      {"the running version", "1.0.0.0\n", [&] { return http(); }, "Newest", "1.0.0.0"},
      {"an older version", "0.9.0.0\n", [&] { return http(); }, "Newest", "0.9.0.0"},
      {"a line of something else", "<html>moved</html>\n", [&] { return http(); }, "BadAnswer", ""},
      {"a version without its line feed", "2.0.0.0", [&] { return http(); }, "BadAnswer", ""},
      {"no latest", "", [&] { return http(); }, "ServerError", ""},
  };
  for (const auto& c : cases) {
    DeleteFileW((releases + L"\\latest").c_str());
    if (!c.latest.empty()) writeFile(releases + L"\\latest", c.latest);
    const Report found = run({{L"PROBE_FIND_UPDATE", c.base()}, {L"PROBE_ALLOW_HTTP", L"1"}});
    EXPECT_EQ(found.at("findoutcome"), c.outcome) << c.what << ": " << found.at("finderror");
    EXPECT_EQ(found.at("findversion"), c.version) << c.what;
  }
}

// Over https, with the certificate the system checks: a whole download.
TEST_F(ReleaseOnAServer, DownloadsOverHttps) {
  const Report done = download(https(), {{L"PROBE_ALLOW_HTTP", L""}});
  EXPECT_EQ(done.at("downloadoutcome"), "Ready") << done.at("downloaderror");
  EXPECT_TRUE(readFile(newRoot + L"\\App.2.0.0.0\\large.bin") == readFile(release + L"\\App.2.0.0.0\\large.bin"));
}

}  // namespace
