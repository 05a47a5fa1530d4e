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
#include "main.h"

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
#include "system_facts.h"
#include "text.h"
#include "version_folder.h"

namespace updater::internal {

namespace {

constexpr DWORD kCopyChunkSize = 32768;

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

// A scanner, the crash reporter or a process that is still ending can hold a file for a moment:
// a move that such a hold refuses is tried again, pausing between tries, for this long in all.
constexpr DWORD kHeldMoveRetryMilliseconds = 5000;
constexpr DWORD kHeldMoveRetryPauseMilliseconds = 50;

Error copyContent(HANDLE from, std::wstring_view source, HANDLE to, std::wstring_view destination) {
  static char chunk[kCopyChunkSize];  // a run makes one copy
  while (true) {
    DWORD read = 0;
    if (!ReadFile(from, chunk, kCopyChunkSize, &read, nullptr)) {
      return fileError(L"read", source, GetLastError());
    }
    if (read == 0) break;
    for (DWORD done = 0; done < read;) {
      DWORD written = 0;
      if (!WriteFile(to, chunk + done, read - done, &written, nullptr)) {
        return fileError(L"write", destination, GetLastError());
      }
      done += written;
    }
  }
  // The copy is moved into the target's place next: it must be on the disk by then, or a
  // power loss could leave an empty or partial executable there.
  if (!FlushFileBuffers(to)) return fileError(L"write", destination, GetLastError());
  return {};
}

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

bool isHeldUp(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// True, after a pause, while `error` says that something holds a file and there is time left to
// try again; `waited` counts the pauses so far.
bool pausedForHold(const Error& error, DWORD& waited) {
  if (!error || !isHeldUp(error.code()) || waited >= kHeldMoveRetryMilliseconds) return false;
  Sleep(kHeldMoveRetryPauseMilliseconds);
  waited += kHeldMoveRetryPauseMilliseconds;
  return true;
}

Error moveHeldFile(std::wstring_view from, std::wstring_view to, bool writeThrough = false) {
  Error error;
  DWORD waited = 0;
  do {
    error = moveFile(from, to, writeThrough);
  } while (pausedForHold(error, waited));
  return error;
}

// Renames the staged copy into place through the handle it was written and checked through.
Error renameHeldFile(HANDLE file, std::wstring_view from, std::wstring_view to) {
  Error error;
  DWORD waited = 0;
  do {
    error = renameOpenFile(file, from, to);
  } while (pausedForHold(error, waited));
  return error;
}

// Opens a file that a scanner, a browser or a process that is still ending may hold for a moment.
Error openHeldFile(std::wstring_view path, DWORD access, DWORD share, DWORD flags, FileHandle& file) {
  Error error;
  DWORD waited = 0;
  do {
    file = openFile(path, access, share, OPEN_EXISTING, flags);
    error = file.valid() ? Error() : fileError(L"open", path, GetLastError());
  } while (pausedForHold(error, waited));
  return error;
}

// One update run: what it was given, and what it has done so far.
struct Run {
  std::wstring pidText;
  std::wstring newExePath;
  std::wstring targetExePath;
  std::wstring targetFullPath;  // the new version is started by this path: the very file replaced
  std::wstring stagingPath;     // beside the target, so that moving it into place is a rename
  std::wstring backupPath;
  EventHandle runningEvent;     // set by the new version once it runs
  bool reportRequired = false;  // the new version must report that it runs
  bool hostEnded = false;
  bool oldVersionNotBack = false;  // a put-back failed: the target is not the old version
  FileIdentity download;           // the file the staged copy was read from
  VersionFolders folders;          // where the new version is a folder: its executable and version folder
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
  if (Error restoreError = moveHeldFile(run.backupPath, run.targetExePath, true)) {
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
  const Error error = openHeldFile(run.targetExePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, installed);
  if (error.code() == ERROR_FILE_NOT_FOUND || error.code() == ERROR_PATH_NOT_FOUND) return {};
  return error;
}

// The staged copy goes when its handle closes: the file deleted is the one the run wrote.
void discardStagedCopy(const Run& run, StagedCopy& staged) {
  (void)removeOpenFile(staged.file.get(), run.stagingPath);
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
  // What an earlier run left at the backup path goes first; what cannot go fails the backup.
  (void)removePath(run.backupPath);
  // A second name of a running program could not be removed again: the link is made only where
  // the replace can succeed.
  if (isFreeToReplace(run.targetExePath) && linkFile(run.targetExePath, run.backupPath)) {
    if (!renameHeldFile(staged.file.get(), run.stagingPath, run.targetExePath)) return true;
    // The rename below must make the only backup: its second name goes first.
    (void)removePath(run.backupPath);
  }
  if (Error moveError = moveHeldFile(run.targetExePath, run.backupPath)) {
    logMessage(log, L"备份旧版本失败: %v", {moveError.text()});
    discardStagedCopy(run, staged);
    return false;
  }
  if (Error swapError = renameHeldFile(staged.file.get(), run.stagingPath, run.targetExePath)) {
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
bool update(UpdateLog& log, Run& run, const FileLocation& target) {
  // The new file must be none of the files the run writes, under any name (another drive
  // letter, a link, a short name): the run would destroy it, or install nothing and "succeed".
  const FileLocation newFile = locate(run.newExePath);
  const struct {
    const std::wstring& path;
    const wchar_t* refusal;
  } writtenByTheRun[] = {
      {run.targetExePath, L"新文件路径与目标路径相同, 已取消更新: %s"},
      {run.stagingPath, L"新文件路径与暂存路径相同, 已取消更新: %s"},
      {run.backupPath, L"新文件路径与备份路径相同, 已取消更新: %s"},
  };
  for (const auto& written : writtenByTheRun) {
    const bool isTarget = &written.path == &run.targetExePath;  // located already
    if (isSameLocation(newFile, isTarget ? target : locate(written.path))) {
      logMessage(log, written.refusal, {run.newExePath});
      return false;
    }
  }

  // A new root inside a version folder here would be written or removed by the run that reads it.
  if (!run.folders.newRoot.empty() && isInAVersionFolderHere(run.folders)) {
    logMessage(log, L"新版本目录位于已安装版本的目录中, 已取消更新: %s", {run.folders.newRoot});
    return false;
  }

  waitForHost(log, run);
  Sleep(kPauseAfterHostMilliseconds);

  // An earlier run ended between the two renames left the old version at the backup path
  // alone: it goes back first, and is never removed while there is no target.
  if (!isExistingFile(run.targetExePath) && isExistingFile(run.backupPath) && !putBackOldVersion(log, run)) {
    return false;
  }

  // The whole new version is staged and on the disk before the target is touched, and held
  // from its creation to its rename: what is checked is what is installed.
  StagedCopy staged;
  if (Error copyError = copyFile(run.newExePath, run.stagingPath, staged)) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {copyError.text()});
    return false;
  }
  run.download = staged.download;
  // The version folder the new executable names in the new root is staged beside the installed one
  // and renamed to its name: no executable here names it yet. A new file alone has no folder.
  const bool isFolderUpdate = !run.folders.newRoot.empty();
  FileView newExecutable;
  Error stageError = mapFile(staged.file.get(), run.stagingPath, newExecutable);
  if (!stageError && isFolderUpdate) stageError = stageNewVersionFolder(run.folders, newExecutable.bytes());
  if (stageError) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {stageError.text()});
    discardStagedCopy(run, staged);
    return false;
  }
  // Where a version is installed, whether it is signed must be known: one that cannot be read
  // refuses the update.
  FileHandle installed;
  Error checkError = openInstalledVersion(run, installed);
  if (!checkError) checkError = checkNewVersion(installed.get(), run.targetExePath, staged.file.get(), run.stagingPath);
  if (!checkError && isFolderUpdate) checkError = checkNewVersionFolder(run.folders, installed.get(), newExecutable.bytes());
  installed.reset();
  newExecutable = FileView();
  if (checkError) {
    logMessage(log, L"校验新版本失败: %v", {checkError.text()});
    discardStagedCopy(run, staged);
    removeNewVersionFolder(run.folders);
    return false;
  }
  // The same update ran before and was ended on probation: the target is this new version, and
  // the backup the last version known to run. It stays until the new version has shown that it runs.
  if (isExistingFile(run.backupPath) && sameContent(run.targetExePath, run.stagingPath)) {
    discardStagedCopy(run, staged);
  } else if (!swapIntoPlace(log, run, staged)) {
    removeNewVersionFolder(run.folders);
    return false;
  }
  staged.file.reset();  // a program cannot start from a file open for writing
  logMessage(log, L"新版本已复制");

  logMessage(log, L"启动新版本...");
  // Whatever the new version starts on probation (a helper, a second window) runs from its files
  // too: it is ended with it when the probation fails.
  const JobHandle probation = createProbationJob();
  ProcessHandle newVersion;
  Error startError = launchProcess(newVersionLaunchRequest(run.targetFullPath, probation.get()), newVersion);
  // A version that the loader refuses, or that crashes at its start, has not started either.
  if (!startError) {
    const std::chrono::milliseconds limit = run.reportRequired ? kReportDeadline : kProbation;
    startError = waitForNewVersionToRun(newVersion.get(), run.runningEvent.get(), limit, run.reportRequired,
                                        run.targetFullPath);
  }
  if (startError) {
    logMessage(log, L"启动新版本失败: %v", {startError.text()});
    endJob(probation.get());
    // A download that cannot run (cut short, an error page, a broken build) must not cost the
    // user the version that worked. The download stays: the start may have failed for another reason.
    putBackOldVersion(log, run);
    removeNewVersionFolder(run.folders);
    return false;
  }
  return true;  // the job goes with its handle: the new version and its processes run on
}

// After a failed update, when the application asked for it: the user is left with a running
// application, whatever is at the target now (the old version, put back or never touched).
void startOldVersionAgain(UpdateLog& log, Run& run) {
  waitForHost(log, run);  // started beside the host it would be a second instance
  ProcessHandle oldVersion;
  if (Error startError = launchProcess(newVersionLaunchRequest(run.targetFullPath), oldVersion)) {
    logMessage(log, L"重新启动旧版本失败: %v", {startError.text()});
  } else {
    logMessage(log, L"已重新启动旧版本");
  }
}

}  // namespace

Error copyFile(std::wstring_view source, std::wstring_view destination, StagedCopy& copy) {
  // A volume, a disk or a device is no download: reading one reads raw sectors or waits for ever.
  if (namesADeviceRatherThanAFile(source)) return fileError(L"open", source, ERROR_NOT_SUPPORTED);
  // Backup semantics let a folder open too; reading it then fails with a clear error. A browser
  // finishing the download or a scanner may hold it for a moment.
  FileHandle from;
  if (Error openError =
          openHeldFile(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS, from)) {
    return openError;
  }
  // A link can lead an ordinary name to a volume or a disk: only a file with a name on a volume is read.
  if (GetFileType(from.get()) != FILE_TYPE_DISK || !isFileOnAVolume(from.get())) {
    return fileError(L"open", source, ERROR_NOT_SUPPORTED);
  }

  // The copy is always a file of its own: writing into whatever is at the destination could
  // write into another file that a hard link planted there names. A removal that fails shows
  // as the creation's error.
  (void)removePath(destination);
  // Others may read the copy meanwhile, but nobody else may write, rename or delete it.
  FileHandle to =
      openFile(destination, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!to.valid()) return fileError(L"open", destination, GetLastError());
  if (Error error = copyContent(from.get(), source, to.get(), destination)) {
    (void)removeOpenFile(to.get(), destination);  // a copy cut short is nobody's version
    return error;
  }
  copy.file = std::move(to);
  copy.download = identityOf(from.get());
  return {};
}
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
  run.newExePath = arguments[2];
  run.targetExePath = arguments[3];
  run.targetFullPath = fullPath(run.targetExePath);
  run.folders.target = run.targetExePath;
  run.folders.root = folderOf(run.targetFullPath);
  run.stagingPath = run.targetExePath + kStagingSuffix;
  run.backupPath = run.targetExePath + kBackupSuffix;
  run.folders.backup = run.backupPath;
  // The programs the updater starts get its environment: the requests are the updater's alone.
  const bool restartOnFailure = environmentVariable(kRestartOnFailureVariable) == L"1";
  SetEnvironmentVariableW(kRestartOnFailureVariable, nullptr);
  run.reportRequired = environmentVariable(kRequireReportVariable) == L"1";
  SetEnvironmentVariableW(kRequireReportVariable, nullptr);

  UpdateLog log = UpdateLog::open();
  logMessage(log, L"更新器启动 - PID: %s, 新文件: %s, 目标: %s", {run.pidText, run.newExePath, run.targetExePath});
  // A folder as the new version holds its executable under the target's name beside its version folder.
  if (isExistingFolder(run.newExePath)) {
    run.folders.newRoot = run.newExePath;
    run.newExePath = joinPath(run.newExePath, lastPartOf(run.targetFullPath));
  }

  // Installed over itself, the updater's self-removal would delete the new version.
  const FileLocation target = locate(run.targetExePath);
  if (isSameLocation(target, locate(ownExecutablePath()))) {
    logMessage(log, L"目标路径是更新器自身, 已取消更新: %s", {run.targetExePath});
    return 1;
  }
  MutexHandle hold;
  if (Error holdError = createTargetHold(run.targetExePath, target, hold)) {
    logMessage(log, L"锁定目标失败: %v", {holdError.text()});
    return 1;
  }
  if (!takeTargetHold(hold)) {
    logMessage(log, L"另一个更新正在进行, 已取消更新: %s", {run.targetExePath});
    return 1;
  }

  // Without the event the new version cannot report, and is judged by how long it runs. A name
  // the updater inherited would be another run's.
  std::wstring runningEventName;
  run.runningEvent = createRunningEvent(runningEventName);
  SetEnvironmentVariableW(kRunningEventVariable, run.runningEvent.valid() ? runningEventName.c_str() : nullptr);

  if (!update(log, run, target)) {
    // Where the old version could not be put back, the target is the version that failed.
    if (restartOnFailure && !run.oldVersionNotBack) startOldVersionAgain(log, run);
    return 1;
  }

  (void)removePath(run.backupPath);
  // The download goes only if its name still leads to the file that was read: its folder may have
  // been replaced meanwhile by a link to somebody else's files.
  (void)removeIfSameFile(run.newExePath, run.download);
  if (!run.folders.newRoot.empty()) removeWhatNoVersionNames(run.folders);
  logMessage(log, L"更新完成!");
  selfDelete();
  log.close();
  return 0;
}
