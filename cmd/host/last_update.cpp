// takeLastUpdate: a program learns at its start how the last update started from it went. It
// reports to the updater that started it that it runs, and judges the run from the updater's own
// lines, whose texts are fixed: the table below says what each failure line means, and the
// sentence an application can show for it.
#include "host_internal.h"

#include <cwchar>

#include "environment.h"
#include "file_ops.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

using Failure = LastUpdate::Failure;

// How long takeLastUpdate waits for an update that is still under way, in the old version that
// the updater started again after a failure: the updater writes its last lines meanwhile.
constexpr DWORD kRunEndWaitMilliseconds = 5000;

// The updater's last line when an update went through.
constexpr wchar_t kCompleted[] = L"更新完成!";

// A failure line of the updater, what it says about the update, and the sentence for it, in
// which %s stands for the program.
struct FailureLine {
  const wchar_t* start;
  Failure failure;
  const wchar_t* sentence;
};

// In order: the first line that starts with one of these is the run's failure.
constexpr FailureLine kFailureLines[] = {
    {L"启动新版本失败: exit ", Failure::Crashed,
     L"The update failed: the new version ended at its start (it crashed, or a DLL it needs is missing); the old "
     L"version of %s is in place. Do not offer that version again."},
    // Hung at its start, or held open by a crash dialog: for the user, as bad as a crash.
    {L"启动新版本失败: no report ", Failure::Crashed,
     L"The update failed: the new version did not report within 60 seconds that it runs (it hung at its start, or a "
     L"crash dialog held it open) and was ended; the old version of %s is in place. Do not offer that version again."},
    {L"启动新版本失败: ", Failure::BadDownload,
     L"The update failed: the download could not be started as a program (cut short, an error page, or not for this "
     L"system); the old version of %s is in place. Fetch the download again."},
    {L"校验新版本失败: ", Failure::Untrusted,
     L"The update was refused: the download is not signed by the publisher of the installed %s, or is older than it; "
     L"the old version is in place. Do not install it; report it."},
    {L"复制新版本失败: ", Failure::CannotWrite,
     L"The update failed: the new version could not be written or moved into the folder of %s (in use, read-only, or "
     L"no rights); the old version is in place. Try again later, or elevated."},
    {L"备份旧版本失败: ", Failure::CannotWrite,
     L"The update failed: %s could not be kept as a backup (it is in use, or something that cannot be removed is at "
     L"its .bak path), so nothing was changed. Try again later, or elevated."},
    {L"另一个更新正在进行", Failure::Busy, L"The update was not made: another update of %s was under way."},
    {L"新文件路径与目标路径相同", Failure::Other,
     L"The update was refused: the download is %s itself, so there was nothing to install."},
    {L"新文件路径与暂存路径相同", Failure::Other,
     L"The update was refused: the download is the staged copy of %s (its .partial file), which the updater writes."},
    {L"新文件路径与备份路径相同", Failure::Other,
     L"The update was refused: the download is the backup of %s (its .bak file), which the updater writes."},
    {L"目标路径是更新器自身", Failure::Other, L"The update was refused: the program to replace, %s, is the updater itself."},
    {L"锁定目标失败", Failure::Other,
     L"The update failed: the updater could not take its hold on %s (a named mutex) that keeps other updates out; "
     L"nothing was changed."},
};

// A copy that fails names the file it failed on: this one when it is the download.
constexpr FailureLine kUnreadableDownload = {
    L"复制新版本失败: ", Failure::BadDownload,
    L"The update failed: the download could not be read (missing, held by another program, or not a file on a disk); "
    L"%s was not changed. Fetch the download again."};

// The download a run installs, from its start line ("更新器启动 - PID: …, 新文件: <path>, 目标: …").
std::wstring downloadOf(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return {};
  const std::wstring_view line = lines.front();
  const size_t start = line.find(L", 新文件: ");
  const size_t end = line.rfind(L", 目标: ");
  if (start == std::wstring_view::npos || end == std::wstring_view::npos || end < start) return {};
  return std::wstring(line.substr(start + 7, end - start - 7));
}

// The failure line of a run and what it means; null when it has none.
const FailureLine* failureOf(const std::vector<std::wstring>& lines) {
  const std::wstring download = downloadOf(lines);
  for (const std::wstring& line : lines) {
    for (const FailureLine& kind : kFailureLines) {
      if (!line.starts_with(kind.start)) continue;
      const std::wstring_view error = std::wstring_view(line).substr(std::wcslen(kind.start));
      const bool namesTheDownload = !download.empty() && (error.starts_with(L"open " + download + L": ") ||
                                                          error.starts_with(L"read " + download + L": "));
      return namesTheDownload && std::wcscmp(kind.start, kUnreadableDownload.start) == 0 ? &kUnreadableDownload : &kind;
    }
  }
  return nullptr;
}

// A log line without its "[YYYY-MM-DD hh:mm:ss] " time stamp.
std::wstring withoutTimestamp(std::string_view line) {
  const bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
  return fromUtf8(stamped ? line.substr(22) : line);
}

// The updater keeps the old version on probation until the new one reports that it runs, by
// setting the event the updater named in its environment. The name is taken out of the
// environment at once (the program's children must not find it). The event is set when
// takeLastUpdate returns, or before it waits: the updater then starts its clean-up, which would
// otherwise compete with the kit's own file work for the system.
class RunningReport {
 public:
  RunningReport() {
    wchar_t name[128];
    const DWORD length = GetEnvironmentVariableW(kRunningEventVariable, name, 128);
    if (length == 0 || length >= 128) return;
    name_.assign(name, length);
    SetEnvironmentVariableW(kRunningEventVariable, nullptr);
  }
  RunningReport(const RunningReport&) = delete;
  RunningReport& operator=(const RunningReport&) = delete;
  ~RunningReport() { send(); }

  // True when an updater named an event: it started this program.
  bool named() const { return !name_.empty(); }

  void send() {
    if (name_.empty()) return;
    EventHandle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, name_.c_str()));
    if (running.valid()) SetEvent(running.get());
    name_.clear();
  }

 private:
  std::wstring name_;
};

// PROCESS_BASIC_INFORMATION, with the parent's identifier named (winternl.h calls it Reserved3).
struct ProcessBasicInformation {
  LONG exitStatus;
  void* environmentBlock;
  ULONG_PTR affinityMask;
  LONG basePriority;
  ULONG_PTR processId;
  ULONG_PTR parentProcessId;
};

// The identifier of the process that created this one; 0 when the system does not say.
DWORD parentProcessId() {
  using QueryFunction = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  ProcessBasicInformation information = {};
  constexpr int kProcessBasicInformation = 0;
  if (query == nullptr || query(GetCurrentProcess(), kProcessBasicInformation, &information, sizeof(information),
                                nullptr) != 0) {
    return 0;
  }
  return static_cast<DWORD>(information.parentProcessId);
}

}  // namespace

std::vector<std::wstring> runLines(std::string_view output) {
  std::vector<std::wstring> lines;
  size_t start = output.find('\n');  // after the header
  while (start != std::string_view::npos && start + 1 < output.size()) {
    const size_t end = output.find('\n', start + 1);
    lines.push_back(withoutTimestamp(output.substr(start + 1, end == std::string_view::npos ? end : end - start - 1)));
    start = end;
  }
  return lines;
}

RunVerdict judgeRun(const std::vector<std::wstring>& lines) {
  if (!lines.empty() && lines.back() == kCompleted) return {LastUpdate::Outcome::Succeeded, Failure::None};
  const FailureLine* failure = failureOf(lines);
  return {LastUpdate::Outcome::Failed, failure != nullptr ? failure->failure : Failure::Interrupted};
}

std::wstring summaryOf(const LastUpdate& last, const std::wstring& program) {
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
  const FailureLine* failure = failureOf(last.lines);
  const wchar_t* sentence = failure != nullptr ? failure->sentence
                                               : L"The update was interrupted before it finished; %s starts, but may "
                                                 L"be the old version.";
  return fillMessage(sentence, {program});
}

bool startedBy(const RunId& run) {
  // Identifier 0 is the system's idle process, and the parent of a process started from outside
  // Windows (under Wine): never a run.
  if (run.pid == 0 || parentProcessId() != run.pid || run.created >= processCreationTime(GetCurrentProcess())) {
    return false;
  }
  // While the parent runs it must be that very run: an identifier is reused once its process ended.
  const ProcessHandle parent(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.pid));
  return !parent.valid() || processCreationTime(parent.get()) == run.created;
}

}  // namespace updater::internal

namespace updater {

using namespace internal;

LastUpdate takeLastUpdate() {
  RunningReport report;
  LastUpdate last;
  const std::wstring self = ownExecutablePath();
  const std::wstring state = stateFile(self);
  if (state.empty()) return last;
  const std::string recorded = readStateFile(state);
  const std::optional<RunId> run = recordedRun(recorded);
  if (!run) return last;
  // Started by that run: it named an event to report through, or it is the run's own child (an
  // updater older than the kit names no event).
  const bool startedByTheRun = report.named() || startedBy(*run);

  if (const ProcessHandle process = runningProcess(*run); process.valid()) {
    if (!startedByTheRun) {
      last.outcome = LastUpdate::Outcome::UnderWay;  // the report stays for the new version
      last.summary = summaryOf(last, self);
      return last;
    }
    last.lines = runLines(recorded);
    if (judgeRun(last.lines).failure == Failure::Interrupted) {
      // No failure so far: this is the new version, and once it runs the update is done; the
      // updater only cleans up. Reported once, for this run alone.
      if (!markReported(state, *run)) return LastUpdate();
      last.outcome = LastUpdate::Outcome::Succeeded;
      last.summary = summaryOf(last, self);
      return last;
    }
    // The old version, started again after a failure: the run ends in a moment.
    report.send();
    last.lines.clear();
    if (WaitForSingleObject(process.get(), kRunEndWaitMilliseconds) == WAIT_TIMEOUT) return last;
  }

  // Reported while it ran: nothing more to tell. A mark of another run answers for nothing.
  const bool reportedAlready = isMarkedReported(state, *run);
  DeleteFileW(reportMark(state).c_str());
  if (reportedAlready) {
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
  if (verdict.failure == Failure::Interrupted) {
    const std::wstring download = downloadOf(last.lines);
    if (startedByTheRun || (!download.empty() && sameContent(self, download))) {
      last.outcome = LastUpdate::Outcome::Succeeded;
      last.failure = Failure::None;
    }
  }
  last.summary = summaryOf(last, self);
  return last;
}

}  // namespace updater
