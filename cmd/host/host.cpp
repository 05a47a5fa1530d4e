// The kit's public calls: startUpdate and prepareUpdater, what they refuse before the
// application exits, the updater's command line, and the enumerators' names. takeLastUpdate is
// in last_update.cpp.
#include "updater/host.h"

#include "host_internal.h"

#include "command_line.h"
#include "error.h"
#include "file_ops.h"
#include "folders.h"
#include "paths.h"
#include "system_facts.h"
#include "text.h"

namespace updater {

using namespace internal;

namespace {

// Why a file cannot serve: missing, a folder, or unreadable.
std::wstring unusableFile(const std::wstring& what, const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return what + L" " + path + L" cannot be used: " + systemMessage(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return what + L" " + path + L" is a folder";
  return {};
}

// Why the download cannot be the new version: it is the program itself, or a file the updater
// writes beside it, under any name (a link, another drive letter, a short name). The updater
// would refuse it after the application had exited.
std::wstring downloadIsWrittenByTheRun(const std::wstring& download, const std::wstring& self) {
  const FileLocation location = locate(download);
  const struct {
    const wchar_t* suffix;
    const wchar_t* what;
  } written[] = {{L"", L"this program itself"}, {kStagingSuffix, L"this program's staged copy"},
                 {kBackupSuffix, L"this program's backup"}};
  for (const auto& file : written) {
    if (isSameLocation(location, locate(self + file.suffix))) {
      return L"the new executable " + download + L" is " + file.what + L" (" + self + file.suffix +
             L"), which an update replaces or writes";
    }
  }
  return {};
}

// The updater.exe the running version ships: each release brings its own in its version folder;
// an application without one (or one that keeps it beside the program) has it beside the program.
std::wstring shippedUpdater(const std::wstring& self) {
  const std::wstring inVersionFolder = versionFolder() + L"\\updater.exe";
  return isExistingFile(inVersionFolder) ? inVersionFolder : folderOfPath(self) + L"\\updater.exe";
}

// The state file of this program's updates, made fresh for a run that starts now: a link planted
// at its path is removed (the link, not what it points to), so the run's output never goes
// through it into another file, and a report mark of an earlier run goes too.
FileHandle createStateFile(const std::wstring& state, StartResult& result, const std::wstring& self) {
  DeleteFileW(reportMark(state).c_str());
  DeleteFileW(state.c_str());
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  FileHandle output(CreateFileW(state.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (output.valid()) return output;
  const DWORD code = GetLastError();
  // Another instance of this program is starting its own update at this moment.
  if (code == ERROR_FILE_EXISTS || code == ERROR_SHARING_VIOLATION) {
    result.reason = StartResult::Reason::UnderWay;
    result.error = L"an update of " + self + L" is already under way";
  } else {
    result.error = L"cannot write " + state + L": " + systemMessage(code);
  }
  return output;
}

}  // namespace

namespace internal {

UpdateFiles updateFiles(const std::wstring& newVersion, const StartOptions& options) {
  UpdateFiles files;
  files.self = ownExecutablePath();
  files.newFile = fullPath(newVersion);
  files.shipped = options.shippedUpdater.empty() ? shippedUpdater(files.self) : fullPath(options.shippedUpdater);
  // A folder as the new version holds the new executable under this program's name.
  const bool isNewRoot = isExistingFolder(files.newFile);
  const std::wstring newExecutable =
      isNewRoot ? joinPath(files.newFile, lastPartOf(files.self)) : files.newFile;
  if (!(files.error = unusableFile(L"the updater", files.shipped)).empty()) {
    files.unusable = StartResult::Reason::NoUpdater;
  } else if ((isNewRoot && !(files.error = newRootInAVersionFolder(files.newFile, files.self)).empty()) ||
             !(files.error = unusableFile(L"the new executable", newExecutable)).empty() ||
             !(files.error = downloadIsWrittenByTheRun(newExecutable, files.self)).empty()) {
    files.unusable = StartResult::Reason::NoDownload;
  }
  return files;
}

std::wstring unwritableFolder(const std::wstring& folder) {
  std::wstring probe = folder + L"\\.quillmere-updater-write-test-";
  if (!appendRandomHex(probe)) return L"no random name for a file in " + folder + L" could be made";
  FileHandle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!file.valid()) return L"the folder " + folder + L" cannot be written: " + systemMessage(GetLastError());
  file.reset();
  if (!DeleteFileW(probe.c_str())) {
    return L"files cannot be deleted in the folder " + folder + L": " + systemMessage(GetLastError());
  }
  return {};
}

}  // namespace internal

std::wstring updaterCommandLine(const std::wstring& updaterCopy, std::uint32_t pid, const std::wstring& newExecutable,
                                const std::wstring& target) {
  return buildCommandLine(updaterCopy, {decimal(pid), newExecutable, target});
}

std::wstring updaterArguments(std::uint32_t pid, const std::wstring& newExecutable, const std::wstring& target) {
  std::wstring arguments = decimal(pid);
  for (const std::wstring* path : {&newExecutable, &target}) {
    arguments += L' ';
    arguments += quoteArgument(*path);
  }
  return arguments;
}

PreparedUpdater prepareUpdater(const std::wstring& newExecutable, const StartOptions& options) {
  PreparedUpdater prepared;
  const UpdateFiles files = updateFiles(newExecutable, options);
  if (files.unusable != StartResult::Reason::None) {
    prepared.reason = files.unusable;
    prepared.error = files.error;
  } else if ((prepared.program = makePrivateCopy(files.shipped, prepared.error)).empty()) {
    prepared.reason = StartResult::Reason::Other;
  } else {
    prepared.arguments = updaterArguments(GetCurrentProcessId(), files.newFile, files.self);
  }
  return prepared;
}

StartResult startUpdate(const std::wstring& newExecutable, const std::wstring& shippedUpdater) {
  StartOptions options;
  options.shippedUpdater = shippedUpdater;
  return startUpdate(newExecutable, options);
}

StartResult startUpdate(const std::wstring& newExecutable, const StartOptions& options) {
  StartResult result;
  const auto refuse = [&result](StartResult::Reason reason, std::wstring error) {
    result.reason = reason;
    result.error = std::move(error);
    return result;
  };
  // What cannot work is refused while the application still runs.
  const UpdateFiles files = updateFiles(newExecutable, options);
  if (files.unusable != StartResult::Reason::None) return refuse(files.unusable, files.error);
  const std::wstring& self = files.self;
  if (std::wstring error = unwritableFolder(folderOfPath(self)); !error.empty()) {
    return refuse(StartResult::Reason::CannotWrite, error);
  }
  const std::wstring state = stateFile(self);
  if (state.empty()) return refuse(StartResult::Reason::Other, L"the user's local application data folder cannot be found");
  if (const std::optional<RunId> run = recordedRun(readStateFile(state)); run && runningProcess(*run).valid()) {
    return refuse(StartResult::Reason::UnderWay, L"an update of " + self + L" is already under way");
  }

  // A private copy, started suspended with its output going to the state file.
  result.reason = StartResult::Reason::Other;  // for the failures below
  const std::wstring copy = makePrivateCopy(files.shipped, result.error);
  if (copy.empty()) return result;
  FileHandle output = createStateFile(state, result, self);
  PROCESS_INFORMATION created = {};
  if (output.valid()) {
    const std::wstring commandLine = updaterCommandLine(copy, GetCurrentProcessId(), files.newFile, self);
    result.error = startPrivateCopy(copy, commandLine, output.get(), options, created);
  }
  if (!result.error.empty()) {
    if (output.valid()) {
      output.reset();
      DeleteFileW(state.c_str());  // only the file this call made
    }
    removePrivateCopy(copy);
    return result;
  }
  const ProcessHandle process(created.hProcess);
  const ThreadHandle thread(created.hThread);

  // Which run it is, ahead of its own lines: takeLastUpdate waits for it, and marks its report.
  const std::string header = runHeader({created.dwProcessId, processCreationTime(process.get())});
  DWORD written = 0;
  WriteFile(output.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
  ResumeThread(thread.get());
  result.started = true;
  result.reason = StartResult::Reason::None;
  return result;
}

bool removeDownload(const LastUpdate& last, std::wstring* error) {
  const auto refuse = [error](std::wstring why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  if (last.download.empty() || GetFileAttributesW(last.download.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  // Never this program, nor a folder it is in, under any name of either.
  const std::wstring self = ownExecutablePath();
  const std::wstring download = reachedPathOf(last.download), reachedSelf = reachedPathOf(self);
  if (equalIgnoringCase(download, reachedSelf) || !firstPartBelow(download, reachedSelf).empty()) {
    return refuse(L"the download " + last.download + L" is or holds " + self + L", which is not removed");
  }
  const Entry entry = inspect(last.download);
  Error removed;
  if (entry.kind == EntryKind::Folder) {
    removed = removeTree(last.download, &entry.identity);
  } else {
    removed = removeIfSameFile(last.download, entry.identity);
  }
  return removed ? refuse(removed.text()) : true;
}

const wchar_t* name(StartResult::Reason reason) noexcept {
  using Reason = StartResult::Reason;
  switch (reason) {
    case Reason::None: return L"None";
    case Reason::NoUpdater: return L"NoUpdater";
    case Reason::NoDownload: return L"NoDownload";
    case Reason::CannotWrite: return L"CannotWrite";
    case Reason::UnderWay: return L"UnderWay";
    case Reason::Other: return L"Other";
  }
  return L"?";
}

const wchar_t* name(LastUpdate::Outcome outcome) noexcept {
  using Outcome = LastUpdate::Outcome;
  switch (outcome) {
    case Outcome::None: return L"None";
    case Outcome::Succeeded: return L"Succeeded";
    case Outcome::Failed: return L"Failed";
    case Outcome::UnderWay: return L"UnderWay";
  }
  return L"?";
}

const wchar_t* name(LastUpdate::Failure failure) noexcept {
  using Failure = LastUpdate::Failure;
  switch (failure) {
    case Failure::None: return L"None";
    case Failure::BadDownload: return L"BadDownload";
    case Failure::Crashed: return L"Crashed";
    case Failure::CannotWrite: return L"CannotWrite";
    case Failure::Busy: return L"Busy";
    case Failure::Interrupted: return L"Interrupted";
    case Failure::Untrusted: return L"Untrusted";
    case Failure::Other: return L"Other";
    case Failure::RollbackFailed: return L"RollbackFailed";
  }
  return L"?";
}

}  // namespace updater
