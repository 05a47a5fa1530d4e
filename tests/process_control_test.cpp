/*
 * Starts real child processes to pin down when a process is waited for, ended or left alone, and
 * what a launched program receives. The wait tests pass in an identifier and a creation time that
 * stand for the updater, then judge by elapsed time and by the child's state or exit code. The
 * launch tests share a fixture that copies a probe program into a scratch folder, runs it, and
 * reads the report it wrote once it has exited. The last two tests compare a launch request and
 * command lines as values, without starting anything.
 */
#include "process_control.h"

#include <gtest/gtest.h>

#include "command_line.h"
#include "error.h"
#include "test_support.h"
#include "text.h"

namespace {

using namespace std::chrono_literals;

// Joins the two halves of the FILETIME into one count of 100 ns units, the scale Windows also uses
// for process creation times, so the result can be compared with them as a plain number.
std::uint64_t now() {
  FILETIME time;
  GetSystemTimeAsFileTime(&time);
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

TEST(WaitForHostExit, ReturnsWhenTheHostExitsAndEndsOneThatDoesNot) {
  struct Case {
    const char* what;
    int hostExitsAfter;          // milliseconds; -1 never
    std::chrono::milliseconds timeout;
    std::int64_t pidHighBits;    // only the low 32 bits name the process
    std::chrono::milliseconds minimum, maximum;
    DWORD hostExitCode;          // 7 when it ended by itself, 0 when it was ended
  };
  const Case cases[] = {
      {"exits after 2 s", 2000, 30s, 0, 1500ms, 6000ms, 7},
      {"never exits", -1, 1500ms, 0, 1400ms, 5000ms, 0},
      {"identifier with high bits", 1000, 30s, std::int64_t{1} << 32, 500ms, 5000ms, 7},
  };
  for (const Case& c : cases) {
    StartedProcess host = startProbeHost(c.hostExitsAfter);
    Sleep(300);  // let the host start up before timing the wait
    const ULONGLONG start = GetTickCount64();
    // The time is taken after the host was started, so the host counts as older than the updater.
    // An earlier moment would make it a stranger to be left alone, as the next test shows.
    waitForHostExit(c.pidHighBits + host.pid, c.timeout, GetCurrentProcessId(), now());
    const auto elapsed = std::chrono::milliseconds(GetTickCount64() - start);

    // The 300 ms slept above already belong to the host's life, so the lower limit drops by as
    // much. A host that exits after 2000 ms leaves about 1700 ms to measure, checked against 1500
    // - 300 = 1200 ms.
    EXPECT_GE(elapsed, c.minimum - 300ms) << c.what;
    EXPECT_LE(elapsed, c.maximum) << c.what;
    // Elapsed time alone can't tell how the host ended; the exit code separates its own exit (7)
    // from a forced end (0).
    EXPECT_EQ(waitForExit(host, 5s), c.hostExitCode) << c.what;
  }
}

TEST(WaitForHostExit, LeavesAProcessCreatedAfterTheUpdaterAlone) {
  // The host started the updater, so a younger process with its identifier is somebody else's.
  const std::uint64_t updaterCreated = now();
  // The system time advances in steps of several milliseconds, so the pause makes sure the
  // stranger's creation time is later than updaterCreated and not equal to it.
  Sleep(50);
  StartedProcess stranger = startProbeHost(-1);
  const ULONGLONG start = GetTickCount64();
  waitForHostExit(stranger.pid, 1s, GetCurrentProcessId(), updaterCreated);

  // Well under the 1 s timeout, so the process was not waited for at all.
  EXPECT_LT(GetTickCount64() - start, 500u);
  // Termination takes effect asynchronously; the pause gives a wrongly ended process time to
  // disappear before the check.
  Sleep(500);
  EXPECT_TRUE(isRunning(stranger.handle.get()));
  // This probe never exits by itself, so the test has to end it.
  TerminateProcess(stranger.handle.get(), 1);

  // The public entry compares with this test program's own start, which is older than any child.
  StartedProcess child = startProbeHost(-1);
  waitForProcessExit(child.pid, 1s);
  // Longer than the 1 s timeout, so an end that came only when the timeout ran out would show as
  // well.
  Sleep(1500);
  EXPECT_TRUE(isRunning(child.handle.get()));
  TerminateProcess(child.handle.get(), 1);
}

TEST(WaitForHostExit, NeverTakesTheUpdaterForTheHost) {
  // A process stands in for the updater, older than the moment given as the updater's start:
  // only its identifier keeps it from being waited for and then ended.
  StartedProcess updater = startProbeHost(-1);
  Sleep(50);
  const std::uint64_t updaterCreated = now();
  // The second value differs from updater.pid as a 64-bit number but has the same low 32 bits, so
  // the comparison with the updater has to be made on the truncated identifier.
  for (std::int64_t pid : {std::int64_t{updater.pid}, (std::int64_t{1} << 32) + updater.pid}) {
    const ULONGLONG start = GetTickCount64();
    waitForHostExit(pid, 1s, updater.pid, updaterCreated);
    EXPECT_LT(GetTickCount64() - start, 500u) << pid;
  }
  Sleep(300);
  EXPECT_TRUE(isRunning(updater.handle.get()));
  TerminateProcess(updater.handle.get(), 1);
}

TEST(WaitForHostExit, ReturnsAtOnceWhenThereIsNoSuchProcess) {
  StartedProcess ended = startProbeHost(0);
  waitForExit(ended, 5s);
  const DWORD endedPid = ended.pid;
  ended.handle.reset();  // the identifier is free once nobody holds the process

  for (std::int64_t pid : {std::int64_t{endedPid}, std::int64_t{0x7FFFFFF0}}) {
    const ULONGLONG start = GetTickCount64();
    // With a 30 s timeout, returning within a second means that a process which can't be found
    // counts as already gone.
    waitForProcessExit(pid, 30s);
    EXPECT_LT(GetTickCount64() - start, 1000u) << pid;
  }
}

// Runs the probe from a path with a space in it, so quoting matters in each launch that builds its
// command line from that path. The probe learns where to write its report from an environment
// variable set in this test process, which the child inherits.
class LaunchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    makeFolder(reports);
    makeFolder(scratch / L"with space");
    copyExisting(probeAppPath(), program);
    SetEnvironmentVariableW(L"PROBE_REPORT_DIR", reports.c_str());
  }
  // A null value removes the variable, so processes started by later tests don't inherit it.
  void TearDown() override { SetEnvironmentVariableW(L"PROBE_REPORT_DIR", nullptr); }

  std::map<std::string, std::string> launchAndReport(const LaunchRequest& request) {
    ProcessHandle process;
    const Error error = launchProcess(request, process);
    EXPECT_FALSE(error) << toUtf8(error.text());
    // A failed launch gives an empty map. A caller that goes on to use at() then gets an
    // exception, which fails the test instead of comparing stale data.
    if (error) {
      noteInternalStartFailure(toUtf8(error.text()));
      return {};
    }
    // The report may be read only after the child has exited; before that it could be missing or
    // half written.
    EXPECT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
    return readReport(reports + L"\\probe-report.txt");
  }

  // Must stay the first member: the two paths below are initialized from it, and members are
  // initialized in the order of their declaration.
  ScratchFolder scratch{L"launch"};
  const std::wstring reports = scratch / L"reports";
  const std::wstring program = scratch / L"with space\\probe.exe";
};

TEST_F(LaunchProcess, PassesCommandLineWorkingDirectoryAndWindowRequest) {
  LaunchRequest request;
  request.program = program;
  request.commandLine = buildCommandLine(program, {L"two words", L"q\"uote", L""});
  request.workingDirectory = reports;
  request.hideWindow = true;
  const auto report = launchAndReport(request);

  // The program path and "two words" are quoted for their spaces, the inner quote is escaped
  // without quotes around the argument, and the empty argument becomes a pair of quotes so that it
  // isn't lost.
  EXPECT_EQ(report.at("commandline"), toUtf8(L"\"" + program + L"\" \"two words\" q\\\"uote \"\""));
  EXPECT_EQ(report.at("cwd"), toUtf8(reports));
  // The report holds decimal text: 0x100 | 0x1 gives "257". Without the show-window flag Windows
  // would ignore the SW_HIDE checked below.
  EXPECT_EQ(report.at("startflags"), std::to_string(STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW));
  EXPECT_EQ(report.at("showwindow"), std::to_string(SW_HIDE));
  EXPECT_EQ(report.at("stdin") + report.at("stdout") + report.at("stderr"), "nulnulnul");
}

TEST_F(LaunchProcess, UsesACompleteCommandLineVerbatim) {
  LaunchRequest request;
  request.program = program;
  // The double space would vanish if the line were split and built again. The text doesn't name
  // the program either, so request.program alone decides which file runs.
  request.commandLine = L"anything  \"as is\"";
  const auto report = launchAndReport(request);
  EXPECT_EQ(report.at("commandline"), "anything  \"as is\"");
}

TEST_F(LaunchProcess, HandsTheChildNoOtherHandle) {
  // An inheritable handle of this process must not reach the child: only the three NUL copies do.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  const std::wstring secret = scratch / L"secret.txt";
  FileHandle file(CreateFileW(secret.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());

  LaunchRequest request;
  request.program = program;
  // An inherited handle keeps its numeric value in the child, so the number is enough for the
  // probe to look at the same slot in its own handle table.
  request.commandLine = buildCommandLine(program, {L"--check-handle", decimal(reinterpret_cast<std::intptr_t>(file.get()))});
  const auto report = launchAndReport(request);
  ASSERT_TRUE(report.count("checked"));
  // The slot may hold an unrelated handle of the child, so the check looks for this file's name
  // and doesn't demand that the slot be empty.
  EXPECT_EQ(report.at("checked").find("secret.txt"), std::string::npos) << report.at("checked");
}

TEST_F(LaunchProcess, FailuresLeaveNoProcess) {
  const std::wstring missing = scratch / L"missing.exe";
  const std::wstring invalid = scratch / L"invalid.exe";
  writeFile(invalid, "not a program");
  const std::pair<std::wstring, std::wstring> cases[] = {
      {missing, L"fork/exec " + missing + L": " + systemMessage(ERROR_FILE_NOT_FOUND)},
      {invalid, L"fork/exec " + invalid + L": " + systemMessageAbout(ERROR_BAD_EXE_FORMAT, invalid)},
  };
  for (const auto& [programPath, expected] : cases) {
    ProcessHandle process;
    LaunchRequest request;
    request.program = programPath;
    request.commandLine = L"program";
    // The bad-format message of Windows has a place for the file's name, which is why the invalid
    // case builds its expected text with the path. The missing case needs no such insertion.
    EXPECT_EQ(launchProcess(request, process).text(), expected);
    EXPECT_FALSE(process.valid());
  }
}

TEST(NewVersionLaunchRequest, StartsExactlyTheTargetFromItsFolderInItsOwnGroup) {
  const LaunchRequest request = newVersionLaunchRequest(L"C:\\Program Files\\Demo\\App.exe");
  EXPECT_EQ(request.program, L"C:\\Program Files\\Demo\\App.exe");
  EXPECT_EQ(request.commandLine, L"\"C:\\Program Files\\Demo\\App.exe\"");
  EXPECT_EQ(request.workingDirectory, L"C:\\Program Files\\Demo");
  // Equality, not a bit test: any further creation flag would fail here too.
  EXPECT_EQ(request.creationFlags, static_cast<DWORD>(CREATE_NEW_PROCESS_GROUP));
  EXPECT_FALSE(request.hideWindow);

  // Each path reads back as the one argument it is.
  for (const wchar_t* path : {L"C:\\Apps\\App.exe", L"C:\\Apps\\tab\there\\App.exe", L"\\\\server\\share\\App.exe"}) {
    // A tab separates arguments just as a space does, so the path containing one comes back whole
    // only if it was quoted.
    EXPECT_EQ(splitCommandLine(newVersionLaunchRequest(path).commandLine), std::vector<std::wstring>{path}) << toUtf8(path);
  }
}

TEST(SelfDeleteCommandLine, RunsPingAndDelByFullPathWithoutExpansionOrAutoRun) {
  // With /s, cmd strips the first and last quote and keeps the rest, hence the doubled quotes
  // around the command. /d skips AutoRun commands, /v:off keeps "!" literal, and the inner quotes
  // keep "&" and the parentheses part of the path. Two pings to the loopback address take about a
  // second, which delays the delete; "&" runs it whatever ping returns.
  EXPECT_EQ(selfDeleteCommandLine(L"C:\\Windows\\system32", L"C:\\a&b (c)\\updater.exe"),
            L"cmd /d /v:off /s /c \"\"C:\\Windows\\system32\\ping.exe\" -n 2 127.0.0.1 > nul & "
            L"del /f /q \"C:\\a&b (c)\\updater.exe\"\"");
}

}  // namespace
