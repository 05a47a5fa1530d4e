// updater.exe <pid> <new_exe_path> <target_exe_path>
//
// Waits for the host application to exit, stages a copy of the new version beside the target,
// swaps it into place, starts it and has its own file deleted. Exit status 0 when the update
// went through. At every moment the target holds either the old or the whole new version.
#include "main.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_line.h"
#include "file_ops.h"
#include "process_control.h"
#include "progress_log.h"
#include "text.h"

namespace {

constexpr DWORD kCopyChunkSize = 32768;

// The host gets this long to exit by itself before it is ended.
constexpr std::chrono::seconds kHostExitTimeout(30);

// Gives the system a moment to release the host's executable after the process has ended.
constexpr DWORD kPauseAfterHostMilliseconds = 500;

// How long the new version has the machine to itself after its start, before the clean-up
// (deletions, the self-removal's interpreter) competes with it for the system.
constexpr DWORD kNewVersionHeadStartMilliseconds = 200;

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

// Holds the target for this run, under every name of it, until the process ends: a second run
// for the same target (a host started twice) must not interleave with this one. The hold is a
// mutex, which the system releases when its owner dies, so a run that was ended blocks nobody.
// Invalid when another run holds it.
MutexHandle holdTarget(std::wstring_view target) {
  MutexHandle hold(CreateMutexW(nullptr, FALSE, (L"Local\\quillmere-updater-" + locationKey(target)).c_str()));
  if (!hold.valid()) return hold;
  const DWORD taken = WaitForSingleObject(hold.get(), 0);
  // An abandoned hold is one whose run was ended: this run has it now.
  if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) hold.reset();
  return hold;
}

}  // namespace

Error copyFile(std::wstring_view source, std::wstring_view destination) {
  // Backup semantics let a folder open too; reading it then fails with a clear error.
  FileHandle from(CreateFileW(systemPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!from.valid()) return fileError(L"open", source, GetLastError());
  // A device or a pipe is no download: the first read of a serial port waits for ever.
  if (GetFileType(from.get()) != FILE_TYPE_DISK) return fileError(L"open", source, ERROR_NOT_SUPPORTED);

  // Declared after `from`, so it is closed first on every way out. Others may read the copy
  // meanwhile, but nobody else may write it.
  FileHandle to(CreateFileW(systemPath(destination).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!to.valid()) return fileError(L"open", destination, GetLastError());
  Error error;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    FILE_END_OF_FILE_INFO empty = {};
    if (!SetFileInformationByHandle(to.get(), FileEndOfFileInfo, &empty, sizeof(empty))) {
      error = fileError(L"open", destination, GetLastError());
    }
  }
  if (!error) error = copyContent(from.get(), source, to.get(), destination);
  if (error) {
    // A copy cut short is nobody's version.
    to.reset();
    (void)removePath(destination);
  }
  return error;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // No message boxes for the updater or the programs it starts: nobody may be there to answer.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

  const std::vector<std::wstring> arguments = splitCommandLine(GetCommandLineW());
  if (arguments.size() < 4) {
    writeStandardOutput(L"Usage: updater.exe <pid> <new_exe_path> <target_exe_path>\n");
    return 1;
  }
  const std::wstring& pidText = arguments[1];
  const std::wstring& newExePath = arguments[2];
  const std::wstring& targetExePath = arguments[3];
  // The new version is started by this path, so that it is the very file the run replaced.
  const std::wstring targetFullPath = fullPath(targetExePath);
  // Beside the target, so that moving it into place is a rename within one folder.
  const std::wstring stagingPath = targetExePath + L".partial";
  const std::wstring backupPath = targetExePath + L".bak";

  UpdateLog log = UpdateLog::open();
  logMessage(log, L"更新器启动 - PID: %s, 新文件: %s, 目标: %s", {pidText, newExePath, targetExePath});

  const MutexHandle hold = holdTarget(targetExePath);
  if (!hold.valid()) {
    logMessage(log, L"另一个更新正在进行, 已取消更新: %s", {targetExePath});
    return 1;
  }

  // The new file must be none of the files the run writes, under any name (another drive
  // letter, a link, a short name): the run would destroy it, or install nothing and "succeed".
  const struct {
    const std::wstring& path;
    const wchar_t* refusal;
  } writtenByTheRun[] = {
      {targetExePath, L"新文件路径与目标路径相同, 已取消更新: %s"},
      {stagingPath, L"新文件路径与暂存路径相同, 已取消更新: %s"},
      {backupPath, L"新文件路径与备份路径相同, 已取消更新: %s"},
  };
  for (const auto& written : writtenByTheRun) {
    if (isSameLocation(newExePath, written.path)) {
      logMessage(log, written.refusal, {newExePath});
      return 1;
    }
  }

  const std::int64_t pid = parseProcessId(pidText).value_or(0);
  if (pid > 0) {
    logMessage(log, L"等待进程 %d 退出...", {decimal(pid)});
    waitForProcessExit(pid, kHostExitTimeout);
    logMessage(log, L"主进程已退出");
  }
  Sleep(kPauseAfterHostMilliseconds);

  // The whole new version is staged and on the disk before the target is touched.
  if (Error copyError = copyFile(newExePath, stagingPath)) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {copyError.text()});
    return 1;
  }

  bool backedUp = true;
  if (Error moveError = moveFile(targetExePath, backupPath)) {
    logMessage(log, L"备份旧版本失败: %v, 尝试直接删除", {moveError.text()});
    if (Error removeError = removePath(targetExePath)) {
      logMessage(log, L"删除旧版本失败: %v", {removeError.text()});
      (void)removePath(stagingPath);
      return 1;
    }
    backedUp = false;
  }

  if (Error swapError = moveFile(stagingPath, targetExePath, true)) {
    logMessage(log, L"复制新版本失败: %v, 尝试恢复备份", {swapError.text()});
    // Without a backup of ours, whatever sits at the backup path (the thing that blocked the
    // move) is not the old version and must not be moved into the target's place.
    if (backedUp) (void)moveFile(backupPath, targetExePath);
    (void)removePath(stagingPath);
    return 1;
  }
  logMessage(log, L"新版本已复制");

  logMessage(log, L"启动新版本...");
  ProcessHandle newVersion;  // held until the updater exits; never waited on
  if (Error launchError = launchProcess(newVersionLaunchRequest(targetFullPath), newVersion)) {
    logMessage(log, L"启动新版本失败: %v", {launchError.text()});
    // A download that is no program (cut short, an error page) must not cost the user the
    // version that worked. The download stays: the start may have failed for another reason.
    if (backedUp) {
      if (Error restoreError = moveFile(backupPath, targetExePath)) {
        logMessage(log, L"恢复旧版本失败: %v", {restoreError.text()});
      } else {
        logMessage(log, L"已恢复旧版本");
      }
    }
    return 1;
  }

  // The old version and the download are kept until the new version has started.
  WaitForSingleObject(newVersion.get(), kNewVersionHeadStartMilliseconds);
  (void)removePath(backupPath);
  (void)removePath(newExePath);

  logMessage(log, L"更新完成!");
  selfDelete();
  log.close();
  return 0;
}
