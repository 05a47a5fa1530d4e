// updater.exe <pid> <new_exe_path> <target_exe_path>
//
// Waits for the host application to exit, stages a copy of the new version beside the target,
// swaps it into place and starts it. The old version is kept until the new one shows that it
// runs, and put back when it cannot run. Then the updater has its own file deleted. Exit status 0
// when the update went through. At every moment the target holds a whole version.
//
// The new version may be a folder: its executable, under the target's name, beside the folder of
// its version that the executable names (version_folder.h). That folder is staged beside the
// installed one first, so that replacing the target switches the whole application.
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_line.h"
#include "environment.h"
#include "file_ops.h"
#include "paths.h"
#include "process_control.h"
#include "progress_log.h"
#include "signature.h"
#include "staging.h"
#include "system_facts.h"
#include "text.h"
#include "version_folder.h"

namespace updater::internal {

namespace {

// The host gets this long to exit by itself before it is ended.
constexpr std::chrono::seconds kHostExitTimeout(30);

// Gives the system a moment to release the host's executable after the process has ended.
constexpr DWORD kPauseAfterHostMilliseconds = 500;

// The new version's probation: the old version is kept until the new one reports that it runs,
// ends with status 0, or has run this long.
constexpr std::chrono::milliseconds kProbation(10000);

// Where the application asks for the report, the new version must report or end with status 0
// within this long; running on silently (hung, or kept alive by a crash dialog) is a failed start.
constexpr std::chrono::seconds kReportDeadline(60);

// The hold on the target for this run, under every name of it, until the process ends: a second
// run for the same target (a host started twice) must not interleave with this one. The hold is
// a mutex, which the system releases when its owner dies, so a run that was ended blocks nobody.
Error createTargetHold(std::wstring_view target, const FileLocation& location, MutexHandle& hold) {
  std::wstring name = kObjectNamePrefix;
  name += location.key;
  hold.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
  if (!hold.valid()) return fileError(L"lock", target, GetLastError());
  return {};
}

// False when another run holds the target.
bool takeTargetHold(const MutexHandle& hold) {
  const DWORD taken = WaitForSingleObject(hold.get(), 0);
  // An abandoned hold is one whose run was ended: this run has it now.
  return taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
}

// One update run: what it was given, and what it has done so far.
struct Run {
  std::wstring pidText;
  std::wstring newVersion;      // as given: the new executable, or a folder holding it
  UpdatePlaces places;
  EventHandle runningEvent;     // set by the new version once it runs
  bool reportRequired = false;  // the new version must report that it runs
  bool preparing = false;       // the new version is only prepared, while the application runs
  bool hostEnded = false;
  bool oldVersionNotBack = false;  // a put-back failed: the target is not the old version
  FileIdentity download;           // the file the staged copy was read from
};

void waitForHost(UpdateLog& log, Run& run) {
  if (run.hostEnded) return;
  run.hostEnded = true;
  const std::int64_t pid = parseProcessId(run.pidText).value_or(0);
  if (pid <= 0) return;
  logMessage(log, L"等待进程 %d 退出...", {decimal(pid)});
  waitForProcessExit(pid, kHostExitTimeout);
  logMessage(log, L"主进程已退出");
}

bool putBackOldVersion(UpdateLog& log, Run& run) {
  if (Error restoreError = moveHeldFile(run.places.backup, run.places.target, true)) {
    logMessage(log, L"恢复旧版本失败: %v", {restoreError.text()});
    run.oldVersionNotBack = true;
    return false;
  }
  logMessage(log, L"已恢复旧版本");
  return true;
}

// The installed version, held for reading while the new one is checked against it; left invalid
// where there is none. Nobody may write it meanwhile.
Error openInstalledVersion(const Run& run, FileHandle& installed) {
  const Error error = openHeldFile(run.places.target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, installed);
  if (error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND) return {};
  return error;
}

// The staged copy goes when its handle closes: the file deleted is the one the run wrote.
void discardStagedCopy(const Run& run, StagedCopy& staged) {
  (void)removeOpenFile(staged.file.get(), run.places.staging);
  staged.file.reset();
}

// Puts the staged copy in the target's place and keeps the old version at the backup path.
// Where the volume has hard links the target is never missing: the backup becomes a second name
// of the old file, and the staged copy replaces the target in one step. Where it has none (FAT,
// some shares), or the target cannot be replaced (another instance of the old version still runs
// from it, which only lets it be renamed), the target is renamed to the backup and the staged
// copy renamed into its place. The old version is never deleted: when it cannot be kept, nothing
// changes.
bool swapIntoPlace(UpdateLog& log, Run& run, StagedCopy& staged) {
  const UpdatePlaces& places = run.places;
  // What an earlier run left at the backup path goes first; what cannot go fails the backup.
  (void)removePath(places.backup);
  // A second name of a running program could not be removed again: the link is made only where
  // the replace can succeed.
  if (isFreeToReplace(places.target) && linkFile(places.target, places.backup)) {
    if (!renameHeldFile(staged.file.get(), places.staging, places.target)) return true;
    // The rename below must make the only backup: its second name goes first.
    (void)removePath(places.backup);
  }
  if (Error moveError = moveHeldFile(places.target, places.backup)) {
    logMessage(log, L"备份旧版本失败: %v", {moveError.text()});
    discardStagedCopy(run, staged);
    return false;
  }
  if (Error swapError = renameHeldFile(staged.file.get(), places.staging, places.target)) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {swapError.text()});
    putBackOldVersion(log, run);
    discardStagedCopy(run, staged);
    return false;
  }
  return true;
}

// The update from the refusals to the end of the new version's probation. Every failure is
// logged, and the old version is at the target again wherever the run had moved it. The backup
// and the download are kept: the caller removes them after a success.
bool update(UpdateLog& log, Run& run, VersionFolders& folders, const FileLocation& target) {
  const UpdatePlaces& places = run.places;
  // The new file must be none of the files the run writes, under any name (another drive
  // letter, a link, a short name): the run would destroy it, or install nothing and "succeed".
  const FileLocation newFile = locate(places.newExe);
  const struct {
    const std::wstring& path;
    const wchar_t* refusal;
  } writtenByTheRun[] = {
      {places.target, L"新文件路径与目标路径相同, 已取消更新: %s"},
      {places.staging, L"新文件路径与暂存路径相同, 已取消更新: %s"},
      {places.backup, L"新文件路径与备份路径相同, 已取消更新: %s"},
  };
  for (const auto& written : writtenByTheRun) {
    const bool isTarget = &written.path == &places.target;  // located already
    if (isSameLocation(newFile, isTarget ? target : locate(written.path))) {
      logMessage(log, written.refusal, {places.newExe});
      return false;
    }
  }
  // A new root inside a version folder here would be written or removed by the run that reads it.
  if (folders.newRootIsInAVersionFolder()) {
    logMessage(log, L"新版本目录位于已安装版本的目录中, 已取消更新: %s", {run.newVersion});
    return false;
  }

  // A preparation leaves the application running, and its files as they are.
  if (!run.preparing) {
    waitForHost(log, run);
    Sleep(kPauseAfterHostMilliseconds);
  }

  // An earlier run ended between the two renames left the old version at the backup path
  // alone: it goes back first, and is never removed while there is no target.
  if (!run.preparing && !isExistingFile(places.target) && isExistingFile(places.backup) && !putBackOldVersion(log, run)) {
    return false;
  }

  // The whole new version is staged and on the disk before the target is touched, and held
  // from its creation to its rename: what is checked is what is installed.
  StagedCopy staged;
  if (Error copyError = copyFile(places.newExe, places.staging, staged)) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {copyError.text()});
    return false;
  }
  run.download = staged.source;
  // Everything is checked before anything here but the staged copy changes: the new executable
  // against the installed version (one that cannot be read refuses the update: whether it is
  // signed must be known), and the folder of its version, where it names one, with what every
  // program here names.
  FileView newExecutable;
  FileHandle installed;
  Error checkError = mapFile(staged.file.get(), places.staging, newExecutable);
  if (!checkError) checkError = openInstalledVersion(run, installed);
  if (!checkError) checkError = checkNewVersion(installed.get(), places.target, staged.file.get(), places.staging);
  if (!checkError) checkError = folders.decide();
  if (!checkError) checkError = folders.check(newExecutable.bytes(), installed.get());
  installed.reset();
  newExecutable = FileView();  // a file mapped by this process cannot be deleted
  if (checkError) {
    logMessage(log, L"校验新版本失败: %v", {checkError.text()});
    discardStagedCopy(run, staged);
    return false;
  }
  // The folder is staged beside the installed one under its own name, and checked: no executable
  // here names it yet.
  if (folders.updatesAFolder()) {
    if (Error stageError = folders.stage()) {
      logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {stageError.text()});
      discardStagedCopy(run, staged);
      return false;
    }
    if (Error folderError = folders.checkStaged()) {
      logMessage(log, L"校验新版本失败: %v", {folderError.text()});
      discardStagedCopy(run, staged);
      return false;
    }
  }
  // Prepared: a later update takes the folder as it is now. No executable names it yet.
  if (run.preparing) {
    folders.keepPrepared();
    discardStagedCopy(run, staged);
    logMessage(log, L"新版本已准备: %s", {folders.updatesAFolder() ? folders.folder() : places.newExe});
    return true;
  }
  // The same update ran before and was ended on probation: the target is this new version, and
  // the backup the last version known to run. It stays until the new version has shown that it runs.
  if (isExistingFile(places.backup) && sameContent(places.target, places.staging)) {
    discardStagedCopy(run, staged);
  } else if (!swapIntoPlace(log, run, staged)) {
    return false;
  }
  folders.release();    // the new version loads its files
  staged.file.reset();  // a program cannot start from a file open for writing
  logMessage(log, L"新版本已复制");

  logMessage(log, L"启动新版本...");
  // Whatever the new version starts on probation (a helper, a second window) runs from its files
  // too: it is ended with it when the probation fails.
  const JobHandle probation = createProbationJob();
  ProcessHandle newVersion;
  Error startError = launchProcess(newVersionLaunchRequest(places.targetFull, probation.get()), newVersion);
  // A version that the loader refuses, or that crashes at its start, has not started either.
  if (!startError) {
    const std::chrono::milliseconds limit = run.reportRequired ? kReportDeadline : kProbation;
    startError = waitForNewVersionToRun(newVersion.get(), run.runningEvent.get(), limit, run.reportRequired,
                                        places.targetFull);
  }
  if (startError) {
    logMessage(log, L"启动新版本失败: %v", {startError.text()});
    endJob(probation.get());
    // A download that cannot run (cut short, an error page, a broken build) must not cost the
    // user the version that worked. The download stays: the start may have failed for another reason.
    putBackOldVersion(log, run);
    return false;
  }
  return true;  // the job goes with its handle: the new version and its processes run on
}

// After a failed update, when the application asked for it: the user is left with a running
// application, whatever is at the target now (the old version, put back or never touched).
void startOldVersionAgain(UpdateLog& log, Run& run) {
  waitForHost(log, run);  // started beside the host it would be a second instance
  ProcessHandle oldVersion;
  if (Error startError = launchProcess(newVersionLaunchRequest(run.places.targetFull), oldVersion)) {
    logMessage(log, L"重新启动旧版本失败: %v", {startError.text()});
  } else {
    logMessage(log, L"已重新启动旧版本");
  }
}

}  // namespace

}  // namespace updater::internal

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace updater::internal;
  // No message boxes for the updater or the programs it starts: nobody may be there to answer.
  SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A copy of the updater runs from a folder under the temporary folder, where another program
  // could put a DLL: whatever it loads comes from the system folder alone, where the system has that rule.
  if (const auto setDefaultDllDirectories = reinterpret_cast<BOOL(WINAPI*)(DWORD)>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")))) {
    setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  }

  const std::vector<std::wstring> arguments = splitCommandLine(GetCommandLineW());
  if (arguments.size() < 4) {
    writeStandardOutput(L"Usage: updater.exe <pid> <new_exe_path> <target_exe_path>\n");
    return 1;
  }
  Run run;
  run.pidText = arguments[1];
  run.newVersion = arguments[2];
  // The programs the updater starts get its environment: the requests are the updater's alone.
  const bool restartOnFailure = environmentVariable(kRestartOnFailureVariable) == L"1";
  SetEnvironmentVariableW(kRestartOnFailureVariable, nullptr);
  run.reportRequired = environmentVariable(kRequireReportVariable) == L"1";
  SetEnvironmentVariableW(kRequireReportVariable, nullptr);
  run.preparing = environmentVariable(kPrepareVariable) == L"1";
  SetEnvironmentVariableW(kPrepareVariable, nullptr);

  UpdateLog log = UpdateLog::open();
  logMessage(log, L"更新器启动 - PID: %s, 新文件: %s, 目标: %s", {run.pidText, run.newVersion, arguments[3]});
  run.places = updatePlaces(run.newVersion, arguments[3]);

  // Installed over itself, the updater's self-removal would delete the new version.
  const FileLocation target = locate(run.places.target);
  if (isSameLocation(target, locate(ownExecutablePath()))) {
    logMessage(log, L"目标路径是更新器自身, 已取消更新: %s", {run.places.target});
    return 1;
  }
  MutexHandle hold;
  if (Error holdError = createTargetHold(run.places.target, target, hold)) {
    logMessage(log, L"锁定目标失败: %v", {holdError.text()});
    return 1;
  }
  if (!takeTargetHold(hold)) {
    logMessage(log, L"另一个更新正在进行, 已取消更新: %s", {run.places.target});
    return 1;
  }

  // Without the event the new version cannot report, and is judged by how long it runs. A name
  // the updater inherited would be another run's.
  std::wstring runningEventName;
  run.runningEvent = createRunningEvent(runningEventName);
  SetEnvironmentVariableW(kRunningEventVariable, run.runningEvent.valid() ? runningEventName.c_str() : nullptr);

  VersionFolders folders(run.places, run.preparing);
  const bool updated = update(log, run, folders, target);
  if (run.preparing) {
    if (!updated) folders.removeUnnamed(false);  // what it staged goes; the application runs on
    return updated ? 0 : 1;
  }
  if (updated) {
    (void)removePath(run.places.backup);
    // The download goes only if its name still leads to the file that was read: its folder may have
    // been replaced meanwhile by a link to somebody else's files.
    (void)removeIfSameFile(run.places.newExe, run.download);
  }
  // While nothing of the application runs but the version that stays: the folders no version names.
  folders.removeUnnamed(updated);
  for (const std::wstring& left : folders.leftBehind()) logMessage(log, L"将在下次更新时删除: %s", {left});
  if (!updated) {
    // Where the old version could not be put back, the target is the version that failed.
    if (restartOnFailure && !run.oldVersionNotBack) startOldVersionAgain(log, run);
    return 1;
  }
  logMessage(log, L"更新完成!");
  selfDelete();
  log.close();
  return 0;
}
