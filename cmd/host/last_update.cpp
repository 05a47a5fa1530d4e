// takeLastUpdate: a program learns at its start how the last update started from it went, and
// tells the updater that started it that it runs. Which process it is (the new version, the old
// one started again, another instance) decides what it is told; judge_run.cpp says how a run went.
#include "host_internal.h"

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

bool startedBy(const RunId& run) {
  // Identifier 0 is the system's idle process, and the parent of a process started from outside
  // Windows (under Wine): never a run.
  if (run.pid == 0 || parentProcessId() != run.pid || run.created >= processCreationTime(GetCurrentProcess())) {
    return false;
  }
  // The parent must run, and be that very run: once a process has ended, its identifier is given
  // to others, and whatever runs under it now may have started this program.
  // A process that has ended can still be opened while somebody holds a handle to it.
  const ProcessHandle parent(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, run.pid));
  return parent.valid() && WaitForSingleObject(parent.get(), 0) == WAIT_TIMEOUT &&
         processCreationTime(parent.get()) == run.created;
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

  // A mark of another run answers for nothing.
  const bool reportedAlready = isMarkedReported(state, *run);
  DeleteFileW(reportMark(state).c_str());
  // Reported once: of several callers, the one whose rename succeeds reports it.
  const std::wstring taken = state + L"." + decimal(GetCurrentProcessId()) + L".taken";
  if (!MoveFileExW(state.c_str(), taken.c_str(), 0)) return last;
  const std::string output = readStateFile(taken);
  DeleteFileW(taken.c_str());

  last.lines = runLines(output);
  const RunVerdict verdict = judgeRun(last.lines);
  // Reported while it ran, as Succeeded: nothing more to tell, unless the run failed after all (the
  // report came too late, and the old version is back).
  if (reportedAlready && (verdict.outcome == LastUpdate::Outcome::Succeeded || verdict.failure == Failure::Interrupted)) {
    return LastUpdate();
  }
  last.outcome = verdict.outcome;
  last.failure = verdict.failure;
  if (verdict.outcome == LastUpdate::Outcome::Failed) last.download = downloadOf(last.lines);  // kept by the run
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
