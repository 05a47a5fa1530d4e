#include "updater/host.h"

#include "host_internal.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "environment.h"
#include "error.h"
#include "handles.h"
#include "system_facts.h"
#include "text.h"

namespace updater {

// The helpers this kit shares with the program, and its own pure logic.
using namespace internal;

namespace {

// Each start's private copy of the updater lives in a folder of the user's temporary folder
// named with this and a random suffix.
constexpr wchar_t kCopyFolderPrefix[] = L"quillmere-updater-";

// How long takeLastUpdate waits for an update that is still under way: the new version, started
// by the updater, calls it while the updater removes the old files and writes its last lines.
constexpr DWORD kRunEndWaitMilliseconds = 5000;

// The updater's last line when an update went through.
constexpr wchar_t kCompleted[] = L"更新完成!";

std::wstring folderOfPath(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// Why a file cannot serve: missing, a folder, or unreadable.
std::wstring unusableFile(const std::wstring& what, const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return what + L" " + path + L" cannot be used: " + systemMessage(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return what + L" " + path + L" is a folder";
  return {};
}

// The user's own local application data, where the kit keeps what takeLastUpdate needs: never
// the application's folder, which the user may not be able to write. From the environment
// Windows gives every user's programs, which costs an application's start no library load.
std::wstring stateFolder() {
  wchar_t localAppData[MAX_PATH + 1];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring folder = std::wstring(localAppData, length) + L"\\quillmere-updater";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

// The file that records the last update started from `program`: one per program path, under
// any case of it. It holds "updater <pid> <creation time>" and then the updater's own output.
std::wstring stateFile(const std::wstring& program) {
  const std::wstring folder = stateFolder();
  if (folder.empty()) return {};
  std::wstring name = folder + L"\\last-update-";
  appendHex(name, textHash(upperCase(program)));
  return name + L".log";
}

// True for a name that a call of startUpdate made: the prefix and 32 lower-case hex digits.
bool isPrivateFolderName(std::wstring_view name) {
  const std::wstring_view prefix = kCopyFolderPrefix;
  if (name.size() != prefix.size() + 32 || name.substr(0, prefix.size()) != prefix) return false;
  for (wchar_t c : name.substr(prefix.size())) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// Removes what earlier starts left in the temporary folder: each private copy removes its own
// file after a successful update, but not its folder, and a failed one leaves both. A copy
// still running cannot be deleted, and a folder that holds anything else is not removed. Only
// folders of the kit's own names are touched, and never through a link or junction that
// somebody planted under such a name: the deletion would happen wherever it points.
void removeEarlierCopies(const std::wstring& temporary) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((temporary + L"\\" + kCopyFolderPrefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const DWORD attributes = found.dwFileAttributes;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !isPrivateFolderName(found.cFileName)) {
      continue;
    }
    const std::wstring folder = temporary + L"\\" + found.cFileName;
    DeleteFileW((folder + L"\\updater.exe").c_str());
    RemoveDirectoryW(folder.c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// Frees what ConvertStringSecurityDescriptorToSecurityDescriptorW allocated.
struct LocalMemory {
  PSECURITY_DESCRIPTOR memory = nullptr;
  ~LocalMemory() { LocalFree(memory); }
};

// A new folder with an unguessable name, made by this call: a folder of that name that someone
// else made beforehand makes the creation fail, so nothing planted can be used. Only its owner
// may use it or what is put in it (the updater's copy): no other user of a shared temporary
// folder can replace the copy before it runs.
std::wstring createPrivateFolder(const std::wstring& temporary, std::wstring& error) {
  LocalMemory ownerOnly;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                            &ownerOnly.memory, nullptr)) {
    error = L"cannot describe a folder only its owner may use: " + systemMessage(GetLastError());
    return {};
  }
  SECURITY_ATTRIBUTES security = {sizeof(security), ownerOnly.memory, FALSE};
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring folder = temporary + L"\\" + kCopyFolderPrefix;
    if (!appendRandomHex(folder)) {
      error = L"no random name for the updater's folder could be made";
      return {};
    }
    if (CreateDirectoryW(folder.c_str(), &security)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      error = L"cannot create the folder " + folder + L" for the updater: " + systemMessage(GetLastError());
      return {};
    }
  }
  error = L"cannot create a folder of its own for the updater in " + temporary;
  return {};
}

// The shipped updater is never run: it must still be there for the next update. This makes a
// private copy of it, in a new folder of its own under the temporary folder, after removing
// what earlier calls left there. "" with `error` when it cannot.
std::wstring makePrivateCopy(const std::wstring& shipped, std::wstring& error) {
  const std::wstring temporary = temporaryDirectory();
  if (temporary.empty()) {
    error = L"the user's temporary folder cannot be found";
    return {};
  }
  removeEarlierCopies(temporary);
  const std::wstring folder = createPrivateFolder(temporary, error);
  if (folder.empty()) return {};
  const std::wstring copy = folder + L"\\updater.exe";
  if (!CopyFileW(shipped.c_str(), copy.c_str(), TRUE)) {
    error = L"cannot copy " + shipped + L" to " + copy + L": " + systemMessage(GetLastError());
    RemoveDirectoryW(folder.c_str());
    return {};
  }
  return copy;
}

// True when this process is in a job that ends its processes when the job closes, as runtimes
// and IDEs that start the application make: a copy started inside it dies with the application.
bool inJobThatEndsItsProcesses() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // With no job handle the query is about the calling process's job; it fails outside any job.
  return QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr) &&
         (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
}

// Starts the private copy, suspended, with its standard output and error going to `output` and
// no other handle of the application. Breaks away from the application's job, where the job
// allows it; a job that refuses is tried without breaking away only when it lets its processes
// outlive it (`trapped` tells the other case).
bool startSuspended(const std::wstring& copy, std::wstring commandLine, HANDLE output, std::wstring environment,
                    PROCESS_INFORMATION& created, bool& trapped) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  bool started = false;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &output, sizeof(output), nullptr,
                                nullptr)) {
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = attributes;
    const std::wstring folder = folderOfPath(copy);
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    for (DWORD breakaway : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
      started = CreateProcessW(copy.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags | breakaway,
                               environment.data(), folder.c_str(), &startup.StartupInfo, &created);
      // A job that forbids breaking away refuses the flag: try once more without it, unless the
      // job would end the copy with the application.
      if (started || GetLastError() != ERROR_ACCESS_DENIED) break;
      trapped = breakaway != 0 && inJobThatEndsItsProcesses();
      if (trapped) break;
    }
  }
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  SetLastError(code);
  return started;
}

// A run writes a few KiB: more than this is no run's output, and is not read.
constexpr DWORD kStateFileLimit = 64 * 1024;

// The state file's content, up to kStateFileLimit bytes. A link or junction planted at its path
// is not followed: it reads as empty.
std::string readStateFile(const std::wstring& path) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  std::string content;
  BY_HANDLE_FILE_INFORMATION information;
  if (!file.valid() || !GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return content;
  }
  content.resize(kStateFileLimit);
  DWORD total = 0, read = 0;
  while (total < kStateFileLimit &&
         ReadFile(file.get(), content.data() + total, kStateFileLimit - total, &read, nullptr) && read > 0) {
    total += read;
  }
  content.resize(total);
  return content;
}

// A log line without its "[YYYY-MM-DD hh:mm:ss] " time stamp.
std::wstring withoutTimestamp(const std::string& line) {
  const bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
  return fromUtf8(stamped ? std::string_view(line).substr(22) : std::string_view(line));
}

// The updater keeps the old version on probation until the new one reports that it runs, by
// setting the event the updater named in its environment. Its children must not find the name.
// True when this program was started by an updater (the new version, or the old one again).
bool reportRunning() {
  wchar_t name[128];
  const DWORD length = GetEnvironmentVariableW(kRunningEventVariable, name, 128);
  if (length == 0 || length >= 128) return false;
  EventHandle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
  if (running.valid()) SetEvent(running.get());
  SetEnvironmentVariableW(kRunningEventVariable, nullptr);
  return true;
}

// The download a run installs, from its start line ("更新器启动 - PID: …, 新文件: <path>, 目标: …").
std::wstring downloadOf(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return {};
  const std::wstring_view line = lines.front();
  const size_t start = line.find(L", 新文件: ");
  const size_t end = line.rfind(L", 目标: ");
  if (start == std::wstring_view::npos || end == std::wstring_view::npos || end < start) return {};
  return std::wstring(line.substr(start + 7, end - start - 7));
}

// True when the two files hold the same bytes.
bool sameContent(const std::wstring& a, const std::wstring& b) {
  FileHandle first(CreateFileW(a.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  FileHandle second(CreateFileW(b.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  LARGE_INTEGER firstSize, secondSize;
  if (!first.valid() || !second.valid() || !GetFileSizeEx(first.get(), &firstSize) ||
      !GetFileSizeEx(second.get(), &secondSize) || firstSize.QuadPart != secondSize.QuadPart) {
    return false;
  }
  std::vector<char> one(1 << 16), other(1 << 16);
  while (true) {
    DWORD read = 0, readOther = 0;
    if (!ReadFile(first.get(), one.data(), static_cast<DWORD>(one.size()), &read, nullptr) ||
        !ReadFile(second.get(), other.data(), static_cast<DWORD>(other.size()), &readOther, nullptr) ||
        read != readOther) {
      return false;
    }
    if (read == 0) return true;
    if (!std::equal(one.begin(), one.begin() + read, other.begin())) return false;
  }
}

std::wstring summaryOf(const LastUpdate& last, const std::wstring& program) {
  using Failure = LastUpdate::Failure;
  switch (last.outcome) {
    case LastUpdate::Outcome::None: return {};
    case LastUpdate::Outcome::UnderWay:
      return L"An update of " + program + L" is under way: this program is about to be replaced.";
    case LastUpdate::Outcome::Succeeded:
      return last.lines.empty() || last.lines.back() == kCompleted
                 ? L"The update went through: " + program + L" is the new version."
                 : L"The update went through: " + program + L" is the new version (the updater did not finish "
                                                              L"cleaning up).";
    case LastUpdate::Outcome::Failed: break;
  }
  switch (last.failure) {
    case Failure::BadDownload:
      return L"The update failed: the download could not be used as a program; the old version is in place. "
             L"Fetch the download again.";
    case Failure::Crashed:
      return L"The update failed: the new version ended at its start; the old version is in place. Do not offer "
             L"that version again.";
    case Failure::CannotWrite:
      return L"The update failed: the folder or file of " + program +
             L" could not be written, moved or replaced (in use, read-only, or no rights); try again later or "
             L"elevated.";
    case Failure::Busy: return L"The update was not made: another update of " + program + L" was under way.";
    case Failure::Untrusted:
      return L"The update was refused: the download is not signed by the publisher of " + program +
             L", or is older than it; the old version is in place. Do not install it; report it.";
    case Failure::Interrupted:
      return L"The update was interrupted before it finished; " + program + L" starts, but may be the old version.";
    default: return L"The update failed; the updater's lines say why.";
  }
}

// Why the program's folder cannot be written ("" when it can): a file is made there and deleted.
// Found out now, the application can elevate or tell the user before it exits.
std::wstring unwritableFolder(const std::wstring& folder) {
  std::wstring probe = folder + L"\\.quillmere-updater-write-test-";
  probe += decimal(GetCurrentProcessId());
  FileHandle file(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY,
                              nullptr));
  if (!file.valid()) return L"the folder " + folder + L" cannot be written: " + systemMessage(GetLastError());
  file.reset();
  DeleteFileW(probe.c_str());
  return {};
}

// The run a state file names ("updater <pid> <creation time>"), while that process still runs.
ProcessHandle runningUpdate(const std::string& recorded) {
  unsigned long pid = 0;
  unsigned long long created = 0;
  if (std::sscanf(recorded.c_str(), "updater %lu %llu", &pid, &created) != 2) return ProcessHandle();
  ProcessHandle run(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!run.valid() || processCreationTime(run.get()) != created || WaitForSingleObject(run.get(), 0) != WAIT_TIMEOUT) {
    return ProcessHandle();
  }
  return run;
}

// What an update works on, as full paths (the updater takes relative paths relative to its own
// current directory), and, when the shipped updater or the download cannot serve, why not.
struct UpdateFiles {
  std::wstring self;     // the calling program: the target
  std::wstring newFile;  // the download
  std::wstring shipped;  // the updater.exe the program ships
  StartResult::Reason unusable = StartResult::Reason::None;
  std::wstring error;
};

UpdateFiles updateFiles(const std::wstring& newExecutable, const StartOptions& options) {
  UpdateFiles files;
  files.self = ownExecutablePath();
  files.newFile = fullPath(newExecutable);
  files.shipped =
      fullPath(options.shippedUpdater.empty() ? folderOfPath(files.self) + L"\\updater.exe" : options.shippedUpdater);
  if (!(files.error = unusableFile(L"the updater", files.shipped)).empty()) {
    files.unusable = StartResult::Reason::NoUpdater;
  } else if (!(files.error = unusableFile(L"the new executable", files.newFile)).empty()) {
    files.unusable = StartResult::Reason::NoDownload;
  }
  return files;
}

}  // namespace

std::vector<std::wstring> internal::updaterEnvironmentEntries(std::vector<std::wstring> entries, bool restartOnFailure) {
  // The event an updater named for this program is no business of the next one's.
  for (const wchar_t* name : {kRestartOnFailureVariable, kRunningEventVariable}) {
    entries = withoutVariable(std::move(entries), name);
  }
  if (restartOnFailure) entries.push_back(std::wstring(kRestartOnFailureVariable) + L"=1");
  return entries;
}

namespace {

// The private copy's environment: the application's own, and the restart request.
std::wstring updaterEnvironment(bool restartOnFailure) {
  return environmentBlock(updaterEnvironmentEntries(currentEnvironment(), restartOnFailure));
}

}  // namespace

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

StartResult startUpdate(const std::wstring& newExecutable) { return startUpdate(newExecutable, StartOptions()); }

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
  const UpdateFiles files = updateFiles(newExecutable, options);
  if (files.unusable != StartResult::Reason::None) return refuse(files.unusable, files.error);
  const std::wstring& self = files.self;
  if (std::wstring error = unwritableFolder(folderOfPath(self)); !error.empty()) {
    return refuse(StartResult::Reason::CannotWrite, error);
  }
  const std::wstring state = stateFile(self);
  if (state.empty()) return refuse(StartResult::Reason::Other, L"the user's local application data folder cannot be found");
  if (runningUpdate(readStateFile(state)).valid()) {
    return refuse(StartResult::Reason::UnderWay, L"an update of " + self + L" is already under way");
  }
  result.reason = StartResult::Reason::Other;  // for the failures below

  const std::wstring copy = makePrivateCopy(files.shipped, result.error);
  if (copy.empty()) return result;
  const std::wstring folder = folderOfPath(copy);

  // The run's lines go to this program's state file, not only to the log that every run shares.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  // Made fresh: a link planted at its path is removed (the link, not what it points to), so the
  // run's output never goes through it into another file.
  DeleteFileW(state.c_str());
  FileHandle output(CreateFileW(state.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  PROCESS_INFORMATION created = {};
  if (!output.valid()) {
    const DWORD code = GetLastError();
    // Another instance of this program is starting its own update at this moment.
    const bool anotherInstance = code == ERROR_FILE_EXISTS || code == ERROR_SHARING_VIOLATION;
    if (anotherInstance) result.reason = StartResult::Reason::UnderWay;
    result.error = anotherInstance ? L"an update of " + self + L" is already under way"
                                   : L"cannot write " + state + L": " + systemMessage(code);
  } else if (bool trapped = false; !startSuspended(copy, updaterCommandLine(copy, GetCurrentProcessId(), files.newFile, self),
                                                   output.get(), updaterEnvironment(options.restartOnFailure),
                                                   created, trapped)) {
    result.error = trapped ? L"cannot start " + copy + L": this program runs in a job that ends its processes with it "
                                                       L"and does not let the updater leave it"
                           : L"cannot start " + copy + L": " + systemMessage(GetLastError());
  }
  if (!result.error.empty()) {
    if (output.valid()) {
      output.reset();
      DeleteFileW(state.c_str());  // only the file this call made
    }
    DeleteFileW(copy.c_str());
    RemoveDirectoryW(folder.c_str());
    return result;
  }
  ProcessHandle process(created.hProcess);
  ThreadHandle thread(created.hThread);

  // Which process is the run, ahead of its own lines: takeLastUpdate waits for it to end.
  const std::string header = "updater " + toUtf8(decimal(created.dwProcessId)) + " " +
                             toUtf8(decimal(static_cast<std::int64_t>(processCreationTime(process.get())))) + "\n";
  DWORD written = 0;
  WriteFile(output.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
  ResumeThread(thread.get());
  result.started = true;
  result.reason = StartResult::Reason::None;
  return result;
}

std::vector<std::wstring> internal::runLines(std::string_view output) {
  std::vector<std::wstring> lines;
  size_t start = output.find('\n');  // after the header
  while (start != std::string_view::npos && start + 1 < output.size()) {
    const size_t end = output.find('\n', start + 1);
    lines.push_back(withoutTimestamp(std::string(output.substr(start + 1, end == std::string_view::npos ? end : end - start - 1))));
    start = end;
  }
  return lines;
}

RunVerdict internal::judgeRun(const std::vector<std::wstring>& lines) {
  using Failure = LastUpdate::Failure;
  if (!lines.empty() && lines.back() == kCompleted) return {LastUpdate::Outcome::Succeeded, Failure::None};
  // The updater's failure lines and what each says about the update. A copy that fails names the
  // file it failed on: the download (it cannot be read), or one in the program's folder.
  struct Kind {
    const wchar_t* start;
    Failure failure;
  };
  static const Kind kKinds[] = {
      {L"启动新版本失败: exit ", Failure::Crashed},
      {L"启动新版本失败: no report ", Failure::Crashed},  // hung at its start: as bad as a crash
      {L"校验新版本失败: ", Failure::Untrusted},
      {L"启动新版本失败: ", Failure::BadDownload},
      {L"复制新版本失败: ", Failure::CannotWrite},
      {L"备份旧版本失败: ", Failure::CannotWrite},
      {L"另一个更新正在进行", Failure::Busy},
      {L"新文件路径与", Failure::Other},
      {L"目标路径是更新器自身", Failure::Other},
      {L"锁定目标失败", Failure::Other},
  };
  const std::wstring download = downloadOf(lines);
  for (const std::wstring& line : lines) {
    for (const Kind& kind : kKinds) {
      if (!line.starts_with(kind.start)) continue;
      Failure failure = kind.failure;
      const std::wstring_view error = std::wstring_view(line).substr(std::wcslen(kind.start));
      if (failure == Failure::CannotWrite && !download.empty() &&
          (error.starts_with(L"open " + download + L": ") || error.starts_with(L"read " + download + L": "))) {
        failure = Failure::BadDownload;
      }
      return {LastUpdate::Outcome::Failed, failure};
    }
  }
  return {LastUpdate::Outcome::Failed, Failure::Interrupted};
}

LastUpdate takeLastUpdate() {
  const bool startedByUpdater = reportRunning();
  LastUpdate last;
  const std::wstring self = ownExecutablePath();
  const std::wstring state = stateFile(self);
  if (state.empty()) return last;
  // Made by whichever caller reported the run while it was still under way.
  const std::wstring reported = state + L".reported";
  const std::string recorded = readStateFile(state);
  unsigned long pid = 0;
  unsigned long long created = 0;
  if (std::sscanf(recorded.c_str(), "updater %lu %llu", &pid, &created) != 2) return last;

  if (ProcessHandle run = runningUpdate(recorded); run.valid()) {
    if (!startedByUpdater) {
      last.outcome = LastUpdate::Outcome::UnderWay;  // the report stays for the new version
      last.summary = summaryOf(last, self);
      return last;
    }
    last.lines = runLines(recorded);
    if (judgeRun(last.lines).failure == LastUpdate::Failure::Interrupted) {
      // No failure so far: this is the new version, and once it runs the update is done; the
      // updater only cleans up. Reported once: of several callers, the one that makes the mark.
      FileHandle mark(CreateFileW(reported.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
      if (!mark.valid()) return LastUpdate();
      last.outcome = LastUpdate::Outcome::Succeeded;
      last.summary = summaryOf(last, self);
      return last;
    }
    // The old version, started again after a failure: the run ends in a moment.
    last.lines.clear();
    if (WaitForSingleObject(run.get(), kRunEndWaitMilliseconds) == WAIT_TIMEOUT) return last;
  }

  // Reported while it ran: nothing more to tell.
  if (DeleteFileW(reported.c_str())) {
    DeleteFileW(state.c_str());
    return last;
  }
  // Reported once: of several callers, the one whose rename succeeds reports it.
  const std::wstring taken = state + L"." + decimal(GetCurrentProcessId()) + L".taken";
  if (!MoveFileExW(state.c_str(), taken.c_str(), 0)) return last;
  const std::string output = readStateFile(taken);
  DeleteFileW(taken.c_str());

  last.lines = runLines(output);
  const RunVerdict verdict = judgeRun(last.lines);
  last.outcome = verdict.outcome;
  last.failure = verdict.failure;
  // A run ended before its last line: what counts is what is at the target. This program, started
  // by the updater or identical to the download the run kept, is the new version.
  if (verdict.failure == LastUpdate::Failure::Interrupted) {
    const std::wstring download = downloadOf(last.lines);
    if (startedByUpdater || (!download.empty() && sameContent(self, download))) {
      last.outcome = LastUpdate::Outcome::Succeeded;
      last.failure = LastUpdate::Failure::None;
    }
  }
  last.summary = summaryOf(last, self);
  return last;
}

}  // namespace updater
