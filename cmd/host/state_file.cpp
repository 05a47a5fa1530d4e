// The state file: what the kit keeps between an application's start of an update and its next
// start. One per program path, in the user's local application data (never the program's
// folder, which the user may not be able to write). It holds a header naming the run
// ("updater <pid> <creation time>") and then the updater's own output. Beside it, the mark of a
// run that was reported while it was still under way, naming that run.
#include "host_internal.h"

#include <cstdio>

#include "text.h"
#include "system_facts.h"

namespace updater::internal {

namespace {

// A run writes a few KiB: more than this is no run's output, and is not read.
constexpr DWORD kStateFileLimit = 64 * 1024;

// The user's own local application data, from the environment Windows gives every user's
// programs, which costs an application's start no library load.
std::wstring stateFolder() {
  wchar_t localAppData[MAX_PATH + 1];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", localAppData, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  std::wstring folder = std::wstring(localAppData, length) + L"\\quillmere-updater";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

}  // namespace

std::string runHeader(const RunId& run) {
  return "updater " + toUtf8(decimal(run.pid)) + " " + toUtf8(decimal(static_cast<std::int64_t>(run.created))) + "\n";
}

std::optional<RunId> recordedRun(std::string_view content) {
  const std::string firstLine(content.substr(0, content.find('\n')));
  unsigned long pid = 0;
  unsigned long long created = 0;
  if (std::sscanf(firstLine.c_str(), "updater %lu %llu", &pid, &created) != 2) return {};
  return RunId{static_cast<std::uint32_t>(pid), created};
}

std::wstring stateFile(const std::wstring& program) {
  const std::wstring folder = stateFolder();
  if (folder.empty()) return {};
  std::wstring name = folder + L"\\last-update-";
  appendHex(name, textHash(upperCase(program)));
  return name + L".log";
}

std::string readStateFile(const std::wstring& path) {
  // A link or junction planted at the path is not followed: it reads as empty.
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

ProcessHandle runningProcess(const RunId& run) {
  ProcessHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.pid));
  if (!process.valid() || processCreationTime(process.get()) != run.created ||
      WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
    return ProcessHandle();
  }
  return process;
}

std::wstring reportMark(const std::wstring& state) { return state + L".reported"; }

bool isMarkedReported(const std::wstring& state, const RunId& run) {
  return recordedRun(readStateFile(reportMark(state))) == run;
}

bool markReported(const std::wstring& state, const RunId& run) {
  const std::wstring mark = reportMark(state);
  const std::string header = runHeader(run);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Of several callers, the one that makes the mark reports the run. Nobody else may open it
    // before its header is written.
    FileHandle file(CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      DWORD written = 0;
      return WriteFile(file.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr) &&
             written == header.size();
    }
    if (isMarkedReported(state, run)) return false;  // reported already
    DeleteFileW(mark.c_str());                       // an earlier run's: it answers for nothing now
  }
  return false;
}

}  // namespace updater::internal
