// updater.exe <pid> <new_exe_path> <target_exe_path>
//
// Waits for the host application to exit, replaces its executable with the new one, starts
// the new version and has its own file deleted. Exit status 0 when the update went through.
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

constexpr size_t kCopyChunkSize = 32768;

// The host gets this long to exit by itself before it is ended.
constexpr std::chrono::seconds kHostExitTimeout(30);

// Gives the system a moment to release the host's executable after the process has ended.
constexpr DWORD kPauseAfterHostMilliseconds = 500;

}  // namespace

Error copyFile(std::wstring_view source, std::wstring_view destination) {
  // Backup semantics let a folder open too; reading it then fails with a clear error.
  FileHandle from(CreateFileW(systemPath(source).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!from.valid()) return fileError(L"open", source, GetLastError());

  // Declared after `from`, so it is closed first on every way out.
  FileHandle to(CreateFileW(systemPath(destination).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!to.valid()) return fileError(L"open", destination, GetLastError());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    FILE_END_OF_FILE_INFO empty = {};
    if (!SetFileInformationByHandle(to.get(), FileEndOfFileInfo, &empty, sizeof(empty))) {
      return fileError(L"open", destination, GetLastError());
    }
  }

  std::vector<char> chunk(kCopyChunkSize);
  while (true) {
    DWORD read = 0;
    if (!ReadFile(from.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) {
      return fileError(L"read", source, GetLastError());
    }
    if (read == 0) break;
    for (DWORD done = 0; done < read;) {
      DWORD written = 0;
      if (!WriteFile(to.get(), chunk.data() + done, read - done, &written, nullptr)) {
        return fileError(L"write", destination, GetLastError());
      }
      done += written;
    }
  }
  // The other copies are deleted once this returns: the new one must be on the disk by then,
  // or a power loss could leave an empty or partial executable and nothing else.
  if (!FlushFileBuffers(to.get())) return fileError(L"write", destination, GetLastError());
  return {};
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

  UpdateLog log = UpdateLog::open();
  logMessage(log, fillMessage(L"更新器启动 - PID: %s, 新文件: %s, 目标: %s", {pidText, newExePath, targetExePath}));

  const std::int64_t pid = parseProcessId(pidText).value_or(0);
  if (pid > 0) {
    logMessage(log, fillMessage(L"等待进程 %d 退出...", {decimal(pid)}));
    waitForProcessExit(pid, kHostExitTimeout);
    logMessage(log, L"主进程已退出");
  }
  Sleep(kPauseAfterHostMilliseconds);

  // Moving the target onto the new file would destroy the new version and then "succeed".
  // Another name of the backup (a second drive letter, a link, a short name) is the same file.
  const std::wstring backupPath = targetExePath + L".bak";
  if (isSameFullPath(newExePath, backupPath) || isSameFile(newExePath, backupPath)) {
    logMessage(log, fillMessage(L"新文件路径与备份路径相同, 已取消更新: %s", {newExePath}));
    return 1;
  }

  bool backedUp = true;
  if (Error moveError = moveFile(targetExePath, backupPath)) {
    logMessage(log, fillMessage(L"备份旧版本失败: %v, 尝试直接删除", {moveError.text()}));
    if (Error removeError = removePath(targetExePath)) {
      logMessage(log, fillMessage(L"删除旧版本失败: %v", {removeError.text()}));
      return 1;
    }
    backedUp = false;
  }

  if (Error copyError = copyFile(newExePath, targetExePath)) {
    logMessage(log, fillMessage(L"复制新版本失败: %v, 尝试恢复备份", {copyError.text()}));
    // Without a backup of ours, whatever sits at the backup path (the thing that blocked the
    // move) is not the old version and must not be moved into the target's place.
    if (backedUp) (void)moveFile(backupPath, targetExePath);
    return 1;
  }
  logMessage(log, L"新版本已复制");
  (void)removePath(newExePath);

  logMessage(log, L"启动新版本...");
  ProcessHandle newVersion;  // held until the updater exits; never waited on
  if (Error launchError = launchProcess(newVersionLaunchRequest(targetFullPath), newVersion)) {
    logMessage(log, fillMessage(L"启动新版本失败: %v", {launchError.text()}));
    // A download that is no program (cut short, an error page) must not cost the user the
    // version that worked.
    if (backedUp) {
      if (Error restoreError = moveFile(backupPath, targetExePath)) {
        logMessage(log, fillMessage(L"恢复旧版本失败: %v", {restoreError.text()}));
      } else {
        logMessage(log, L"已恢复旧版本");
      }
    }
    return 1;
  }
  // The old version is kept until the new one has started.
  (void)removePath(backupPath);

  logMessage(log, L"更新完成!");
  selfDelete();
  log.close();
  return 0;
}
