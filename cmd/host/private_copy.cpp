// The private copy of the updater that each update runs: the shipped updater.exe is never run,
// since a successful run deletes the file it ran from. This file owns the copy's folder (made
// fresh, its owner's alone, and cleaned up by later calls), its environment, and its start.
#include "host_internal.h"

#include <sddl.h>

#include "environment.h"
#include "error.h"
#include "system_facts.h"

namespace updater::internal {

namespace {

// Each private copy lives in a folder of the user's temporary folder named with this and 32
// random lower-case hex digits.
constexpr wchar_t kCopyFolderPrefix[] = L"quillmere-updater-";

// How long a private copy's folder is left alone after it last changed: its copy may not have
// started yet (an elevation prompt may be waiting for the user).
constexpr std::uint64_t kYoungFolder100ns = 10ull * 60 * 10'000'000;

// How long an empty one is left alone: another call may be about to put its copy there.
constexpr std::uint64_t kYoungEmptyFolder100ns = 60ull * 10'000'000;

bool isPrivateFolderName(std::wstring_view name) {
  const std::wstring_view prefix = kCopyFolderPrefix;
  if (name.size() != prefix.size() + 32 || name.substr(0, prefix.size()) != prefix) return false;
  for (wchar_t c : name.substr(prefix.size())) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

// True for a folder that the clean-up of earlier copies may remove: a folder, not a link or
// junction that somebody planted under such a name (the deletion would happen wherever it
// points), with a name that a call of the kit made, last changed at `changed` (a FILETIME count)
// at least kYoungFolder100ns before `now`.
bool isEarlierCopyFolder(std::wstring_view name, DWORD attributes, std::uint64_t changed, std::uint64_t now) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         isPrivateFolderName(name) && changed + kYoungFolder100ns <= now;
}

// True for a folder of the kit's name whose copy has removed itself (a successful run's), last
// changed at `changed` a minute or more before `now`.
bool isEmptiedCopyFolder(std::wstring_view name, DWORD attributes, const std::wstring& folder, std::uint64_t changed,
                         std::uint64_t now) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         isPrivateFolderName(name) && changed + kYoungEmptyFolder100ns <= now &&
         GetFileAttributesW((folder + L"\\updater.exe").c_str()) == INVALID_FILE_ATTRIBUTES;
}

std::uint64_t fileTimeCount(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// Removes what earlier calls left in the temporary folder: each private copy removes its own
// file after a successful update, but not its folder, and a failed one leaves both. A folder left
// empty goes at once (nothing will run from it); one that still holds its copy goes once it is
// old enough, unless the copy still runs (it cannot be deleted then). A folder that holds anything
// else is not removed.
void removeEarlierCopies(const std::wstring& temporary) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((temporary + L"\\" + kCopyFolderPrefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring folder = temporary + L"\\" + found.cFileName;
    // Its last change, not its creation: that is when its copy was put there, or removed itself.
    if (!isEarlierCopyFolder(found.cFileName, found.dwFileAttributes, fileTimeCount(found.ftLastWriteTime),
                             fileTimeCount(now)) &&
        !isEmptiedCopyFolder(found.cFileName, found.dwFileAttributes, folder, fileTimeCount(found.ftLastWriteTime),
                             fileTimeCount(now))) {
      continue;
    }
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
// else made beforehand makes the creation fail, so nothing planted can be used. Only its owner,
// the administrators and the system may use it or what is put in it: no other user of a shared
// temporary folder can replace the copy before it runs, and an elevation by another account (an
// administrator's credentials over a standard user's shoulder) can still run the copy.
std::wstring createPrivateFolder(const std::wstring& temporary, std::wstring& error) {
  LocalMemory ownersOnly;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &ownersOnly.memory, nullptr)) {
    error = L"cannot describe a folder only its owner may use: " + systemMessage(GetLastError());
    return {};
  }
  SECURITY_ATTRIBUTES security = {sizeof(security), ownersOnly.memory, FALSE};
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

// True when this process is in a job that ends its processes when the job closes, as runtimes
// and IDEs that start the application make: a copy started inside it dies with the application.
bool inJobThatEndsItsProcesses() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // With no job handle the query is about the calling process's job; it fails outside any job.
  return QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr) &&
         (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
}

}  // namespace

std::vector<std::wstring> updaterEnvironmentEntries(std::vector<std::wstring> entries, const StartOptions& options,
                                                    bool preparing) {
  // The event an updater named for this program is no business of the next one's.
  for (const wchar_t* name :
       {kRestartOnFailureVariable, kRequireReportVariable, kRunningEventVariable, kPrepareVariable}) {
    entries = withoutVariable(std::move(entries), name);
  }
  if (preparing) {
    entries.push_back(std::wstring(kPrepareVariable) + L"=1");
    return entries;  // nothing is started
  }
  if (options.restartOnFailure) entries.push_back(std::wstring(kRestartOnFailureVariable) + L"=1");
  if (options.requireReport) entries.push_back(std::wstring(kRequireReportVariable) + L"=1");
  return entries;
}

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

void removePrivateCopy(const std::wstring& copy) {
  DeleteFileW(copy.c_str());
  RemoveDirectoryW(folderOfPath(copy).c_str());
}

std::wstring startPrivateCopy(const std::wstring& copy, const std::wstring& commandLine, HANDLE output,
                              const StartOptions& options, PROCESS_INFORMATION& created, bool preparing) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return L"cannot start " + copy + L": " + systemMessage(GetLastError());
  }
  // Only `output` reaches the copy, whatever else of the application is inheritable.
  bool started = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &output, sizeof(output),
                                           nullptr, nullptr);
  bool trapped = false;
  if (started) {
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = output;
    startup.StartupInfo.hStdError = output;
    startup.lpAttributeList = attributes;
    std::wstring line = commandLine;  // CreateProcessW may write to it
    std::wstring environment = environmentBlock(updaterEnvironmentEntries(currentEnvironment(), options, preparing));
    const std::wstring folder = folderOfPath(copy);
    const DWORD flags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // Out of the application's job where the job allows it; a job that refuses is tried without
    // breaking away only when it lets its processes outlive it.
    for (DWORD breakaway : {static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB), DWORD{0}}) {
      started = CreateProcessW(copy.c_str(), line.data(), nullptr, nullptr, TRUE, flags | breakaway,
                               environment.data(), folder.c_str(), &startup.StartupInfo, &created);
      if (started || GetLastError() != ERROR_ACCESS_DENIED) break;
      trapped = breakaway != 0 && inJobThatEndsItsProcesses();
      if (trapped) break;
    }
  }
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (started) return {};
  if (trapped) {
    return L"cannot start " + copy + L": this program runs in a job that ends its processes with it and does not "
                                     L"let the updater leave it";
  }
  return L"cannot start " + copy + L": " + systemMessage(code);
}

}  // namespace updater::internal
