#include "process_control.h"

#include "environment.h"
#include "file_ops.h"
#include "paths.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

// One opening of the null device for a child. It is inheritable, but only the launch's handle
// list hands it on, to that child alone.
Error openNullDevice(DWORD access, FileHandle& device) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  device.reset(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device.valid()) return fileError(L"open", L"NUL", GetLastError());
  return {};
}

// A PROC_THREAD_ATTRIBUTE_LIST whose handle-list attribute lets only the child's three
// standard handles reach it, whatever else of the updater is inheritable.
class LaunchAttributes {
 public:
  LaunchAttributes(const LaunchAttributes&) = delete;
  LaunchAttributes& operator=(const LaunchAttributes&) = delete;

  // The child inherits these three handles and no other; it is created in `job` where the
  // system can do that (Windows 10 and later), which jobCanBeSet() then tells.
  LaunchAttributes(HANDLE input, HANDLE output, HANDLE error, HANDLE job) : handles_{input, output, error}, job_(job) {
    SIZE_T size = sizeof(storage_);
    if (!InitializeProcThreadAttributeList(get(), 2, 0, &size)) {
      errorCode_ = GetLastError();
      return;
    }
    initialized_ = true;
    if (!UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof(handles_), nullptr,
                                   nullptr)) {
      errorCode_ = GetLastError();
    }
    // Windows' own value for the job list, which its headers give only for Windows 10 builds.
    const DWORD_PTR jobList = ProcThreadAttributeValue(13, FALSE, TRUE, FALSE);
    jobSet_ = job_ != nullptr && UpdateProcThreadAttribute(get(), 0, jobList, &job_, sizeof(job_), nullptr, nullptr);
  }
  ~LaunchAttributes() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }

  // ERROR_SUCCESS when the list is ready for CreateProcessW.
  DWORD errorCode() const { return errorCode_; }
  bool jobIsSet() const { return jobSet_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_); }

 private:
  HANDLE handles_[3];  // the attributes point into these until the list is deleted
  HANDLE job_;
  // A list of two attributes takes a few dozen bytes; a system that needs more says so in the
  // initialisation, and the launch fails with that error.
  alignas(void*) unsigned char storage_[256];
  bool initialized_ = false;
  bool jobSet_ = false;
  DWORD errorCode_ = ERROR_SUCCESS;
};

}  // namespace

std::wstring selfDeleteCommandLine(const std::wstring& systemFolder, const std::wstring& path) {
  // Two echo requests are one second apart: by then the updater has exited and its file can go.
  // /d: no AutoRun commands from the registry; /v:off: no delayed expansion, which a user may
  // have turned on and which would expand !NAME! in the path. ping by its full path: by a bare
  // name the interpreter would look in its current directory and along PATH first. /s with the
  // whole rest in one more pair of quotes: the interpreter strips those two and keeps the rest,
  // quoted paths and all, as it is.
  std::wstring line = L"cmd /d /v:off /s /c \"\"";
  line += systemFolder;
  line += L"\\ping.exe\" -n 2 127.0.0.1 > nul & del /f /q \"";
  line += path;
  line += L"\"\"";
  return line;
}

void waitForProcessExit(std::int64_t pid, std::chrono::nanoseconds timeout) {
  waitForHostExit(pid, timeout, GetCurrentProcessId(), processCreationTime(GetCurrentProcess()));
}

void waitForHostExit(std::int64_t pid, std::chrono::nanoseconds timeout, DWORD updaterPid,
                     std::uint64_t latestHostCreation) {
  // The host passes its identifier as a 64-bit number; the system's identifiers are 32-bit.
  const DWORD hostPid = static_cast<DWORD>(pid);
  // Waiting for itself, the updater would end itself when the time ran out, having replaced nothing.
  if (hostPid == updaterPid) return;
  ProcessHandle host(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, hostPid));
  if (!host.valid()) return;

  // The host started the updater, so it is the older of the two. A younger process has been
  // given the identifier after the host ended: it is none of the updater's business. Nor is
  // a process whose age cannot be read, since it cannot be shown to be the host.
  const std::uint64_t created = processCreationTime(host.get());
  if (created == 0 || created > latestHostCreation) return;

  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  const DWORD wait = static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds < INFINITE ? milliseconds : INFINITE - 1);
  if (WaitForSingleObject(host.get(), wait) == WAIT_TIMEOUT) TerminateProcess(host.get(), 0);
}

Error launchProcess(const LaunchRequest& request, ProcessHandle& process) {
  const std::wstring& program = request.program;
  std::wstring commandLine = request.commandLine;  // CreateProcessW may write to it

  // Three separate opens, so the child's standard output and error are distinct handles.
  FileHandle input, output, errorOutput;
  if (Error error = openNullDevice(GENERIC_READ, input)) return error;
  if (Error error = openNullDevice(GENERIC_WRITE, output)) return error;
  if (Error error = openNullDevice(GENERIC_WRITE, errorOutput)) return error;
  LaunchAttributes attributes(input.get(), output.get(), errorOutput.get(), request.job);
  if (attributes.errorCode() != ERROR_SUCCESS) return fileError(L"fork/exec", program, attributes.errorCode());

  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = errorOutput.get();
  if (request.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = attributes.get();

  std::wstring environment = environmentBlock(childEnvironment(currentEnvironment(), environmentVariable(L"SYSTEMROOT")));
  const DWORD flags = request.creationFlags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const wchar_t* workingDirectory = request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

  // A process that is to run in a job is created in it. Where the system cannot do that, it starts
  // suspended until it is in the job, so that nothing it starts escapes the job; a run ended in
  // that instant leaves it suspended.
  const DWORD suspended = request.job != nullptr && !attributes.jobIsSet() ? CREATE_SUSPENDED : 0;
  PROCESS_INFORMATION created = {};
  if (!CreateProcessW(systemPath(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags | suspended,
                      environment.data(), workingDirectory, &startup.StartupInfo, &created)) {
    return fileError(L"fork/exec", program, GetLastError());
  }
  ProcessHandle started(created.hProcess);
  const ThreadHandle thread(created.hThread);
  if (suspended != 0) {
    // A system without nested jobs (Windows 7) refuses a process that is in a job already: it
    // then runs outside the job, as it would without one.
    (void)AssignProcessToJobObject(request.job, started.get());
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD code = GetLastError();
      TerminateProcess(started.get(), 1);
      return fileError(L"fork/exec", program, code);
    }
  }
  process = std::move(started);
  return {};
}

LaunchRequest newVersionLaunchRequest(const std::wstring& targetFullPath, HANDLE job) {
  LaunchRequest request;
  request.program = targetFullPath;
  // A file's full path holds no double quote and does not end in a backslash: quotes around
  // it are all the quoting it can need.
  request.commandLine = targetFullPath;
  if (targetFullPath.find_first_of(L" \t") != std::wstring::npos) {
    request.commandLine.insert(0, 1, L'"');
    request.commandLine += L'"';
  }
  request.workingDirectory = folderOf(targetFullPath);
  request.creationFlags = CREATE_NEW_PROCESS_GROUP;
  request.job = job;
  return request;
}

JobHandle createProbationJob() {
  JobHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  // An application that starts a process of its own outside any job may still do so.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  (void)SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  return job;
}

void endJob(HANDLE job) {
  if (job == nullptr || !TerminateJobObject(job, 1)) return;
  // A process keeps its files busy until it has gone; the job counts those still there.
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
  for (int waited = 0; waited < 5000; waited += 20) {
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting), nullptr) ||
        accounting.ActiveProcesses == 0) {
      return;
    }
    Sleep(20);
  }
}

EventHandle createRunningEvent(std::wstring& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    name = kObjectNamePrefix;
    name += L"running-";
    if (!appendRandomHex(name)) return EventHandle();
    // Manual reset: once set, it stays set whoever waits on it.
    EventHandle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    if (!event.valid()) return event;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return event;  // one that exists is somebody else's
  }
  return EventHandle();
}

Error waitForNewVersionToRun(HANDLE process, HANDLE running, std::chrono::milliseconds limit, bool reportRequired,
                             std::wstring_view program) {
  // The report comes first in the list: a version that reported and then ended at once has run.
  const HANDLE waitedFor[] = {running, process};
  const bool canReport = running != nullptr;
  const DWORD count = canReport ? 2 : 1;
  const DWORD result =
      WaitForMultipleObjects(count, canReport ? waitedFor : waitedFor + 1, FALSE, static_cast<DWORD>(limit.count()));
  if (result == WAIT_TIMEOUT && reportRequired && canReport) {
    // Hung at its start, or kept alive by a crash dialog: it has not shown that it runs.
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);  // its file is busy until it has gone
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return filledError(L"no report %s: %d s", {program, decimal(seconds)});
  }
  if (result != WAIT_OBJECT_0 + count - 1) return {};  // reported, ran long enough, or the wait failed
  DWORD status = 0;
  if (!GetExitCodeProcess(process, &status) || status == 0) return {};  // a program may do its work and end
  return exitError(program, status);
}

void selfDelete() {
  const std::wstring ownPath = ownExecutablePath();
  // cmd expands %NAME% even inside double quotes, so such a path could make del remove a
  // different file. The updater then leaves its own file in place instead.
  if (ownPath.find(L'%') != std::wstring::npos) return;
  // The interpreter by its full path, never through PATH, where a folder the user can write
  // often comes first; and it runs in the system folder, where nobody else can plant a file.
  const std::wstring system = systemFolder();
  if (system.empty()) return;

  LaunchRequest request;
  request.program = system + L"\\cmd.exe";
  request.commandLine = selfDeleteCommandLine(system, ownPath);
  request.workingDirectory = system;
  request.hideWindow = true;
  ProcessHandle interpreter;
  (void)launchProcess(request, interpreter);
  (void)interpreter.release();  // held until the updater exits; never waited on
}

}  // namespace updater::internal
