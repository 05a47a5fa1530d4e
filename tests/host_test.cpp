// The host kit, called in this process as an application calls it.
#include "updater/host.h"

#include "host_internal.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include "command_line.h"
#include "environment.h"
#include "error.h"
#include "test_support.h"
#include "text.h"

namespace {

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
  const Case cases[] = {
      {newExecutable, missing, Reason::NoUpdater, L"the updater " + missing + L" cannot be used: " + notFound},
      {missing, shipped, Reason::NoDownload, L"the new executable " + missing + L" cannot be used: " + notFound},
      {newExecutable, kit.scratch.path(), Reason::NoUpdater, L"the updater " + kit.scratch.path() + L" is a folder"},
  };
  const int foldersBefore = privateCopyFolders();
  for (const Case& c : cases) {
    const updater::StartResult result = updater::startUpdate(c.newExecutable, c.shippedUpdater);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.reason, c.reason) << toUtf8(c.error);
    EXPECT_EQ(result.error, c.error);
  }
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
  // The copy's folder is its owner's alone: a protected list with the one owner's entry. Wine 8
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
    EXPECT_EQ(std::wstring(text), L"D:P(A;OICI;FA;;;OW)");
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

TEST(StartUpdate, RemovesOnlyFoldersOfItsOwnNames) {
  // What earlier starts left is removed; a folder that merely starts with the kit's prefix is
  // somebody else's. (A link or junction with a kit's name is skipped too; Wine 8 cannot make
  // one from a Windows program, so that is not shown here.)
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring ours = std::wstring(temp) + L"quillmere-updater-0123456789abcdef0123456789abcdef";
  const std::wstring notOurs = std::wstring(temp) + L"quillmere-updater-mine";
  for (const std::wstring& folder : {ours, notOurs}) {
    makeFolder(folder);
    writeFile(folder + L"\\updater.exe", "an updater");
    writeFile(folder + L"\\keep.txt", "somebody's file");
  }
  const KitFiles kit;
  writeFile(kit.shipped, "no program");  // the start fails after the clean-up

  const updater::StartResult result = updater::startUpdate(kit.newExecutable, kit.shipped);

  EXPECT_FALSE(result.started);
  EXPECT_TRUE(result.error.starts_with(L"cannot start ")) << toUtf8(result.error);
  EXPECT_FALSE(fileExists(ours + L"\\updater.exe"));
  EXPECT_TRUE(fileExists(ours + L"\\keep.txt"));  // a folder with anything else stays
  EXPECT_EQ(readFile(notOurs + L"\\updater.exe"), "an updater");
  removeTree(ours);
  removeTree(notOurs);
}

// The file where the kit keeps what a run started from this program writes.
std::wstring ownStateFile() {
  wchar_t self[MAX_PATH];
  const std::wstring ownPath(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  std::wstring state = environmentVariable(L"LOCALAPPDATA") + L"\\quillmere-updater";
  CreateDirectoryW(state.c_str(), nullptr);  // there already, where the kit has been used
  state += L"\\last-update-";
  appendHex(state, textHash(upperCase(ownPath)));
  return state + L".log";
}

// The first line a run's record starts with, naming this test process as the run: it still runs.
std::string thisProcessAsTheRun() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return "updater " + std::to_string(GetCurrentProcessId()) + " " +
         std::to_string((std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime) + "\n";
}

TEST(StartUpdate, RefusesWhileAnUpdateOfThisProgramIsUnderWay) {
  // The run recorded for this program is a process that still runs (here the test itself).
  const KitFiles kit;
  const std::wstring state = ownStateFile();
  writeFile(state, thisProcessAsTheRun());
  const int foldersBefore = privateCopyFolders();

  const updater::StartResult result = updater::startUpdate(kit.newExecutable, kit.shipped);

  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.reason, updater::StartResult::Reason::UnderWay);
  EXPECT_TRUE(result.error.starts_with(L"an update of ")) << toUtf8(result.error);
  EXPECT_EQ(privateCopyFolders(), foldersBefore);
  EXPECT_TRUE(fileExists(state));  // the run's record is left to it
  DeleteFileW(state.c_str());
}

TEST(UpdaterEnvironment, CarriesTheRestartRequestAndNoEarlierRunsEvent) {
  const std::vector<std::wstring> application = {L"PATH=C:\\Windows", L"quillmere_updater_running_event=Local\\x",
                                                 L"QUILLMERE_UPDATER_RESTART_ON_FAILURE=0"};
  EXPECT_EQ(updater::internal::updaterEnvironmentEntries(application, true),
            (std::vector<std::wstring>{L"PATH=C:\\Windows", L"QUILLMERE_UPDATER_RESTART_ON_FAILURE=1"}));
  EXPECT_EQ(updater::internal::updaterEnvironmentEntries(application, false), std::vector<std::wstring>{L"PATH=C:\\Windows"});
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

TEST(JudgeRun, NamesTheFailureFromTheUpdatersOwnLines) {
  const std::wstring start = L"更新器启动 - PID: 42, 新文件: C:\\Down\\App-2.exe, 目标: C:\\Apps\\App.exe";
  struct Case {
    std::vector<std::wstring> tail;  // after the start line
    Outcome outcome;
    Failure failure;
  };
  const Case cases[] = {
      {{L"新版本已复制", L"启动新版本...", L"更新完成!"}, Outcome::Succeeded, Failure::None},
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
  for (size_t at = 0; (at = text.find("L\"", at)) != std::string::npos; ++at) {
    const size_t begin = at + 2;
    const std::wstring message = fromUtf8(text.substr(begin, text.find('"', begin) - begin));
    const bool ending = message.find(L"失败") != std::wstring::npos || message.find(L"已取消") != std::wstring::npos;
    if (!ending || message.starts_with(L"恢复旧版本失败") || message.starts_with(L"重新启动旧版本失败")) continue;
    ++found;
    const std::vector<std::wstring> lines = {L"更新器启动 - PID: 0, 新文件: C:\\n.exe, 目标: C:\\App.exe", message};
    EXPECT_NE(updater::internal::judgeRun(lines).failure, Failure::Interrupted) << toUtf8(message);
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

}  // namespace
