// The updater's dealings with other processes: waiting for the host, starting a program
// without waiting for it, and handing the deletion of its own file to a command interpreter.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "error.h"
#include "handles.h"

namespace updater::internal {

// Waits up to `timeout` for the host process to end, and ends it (exit code 0) when the time
// runs out. Reports nothing: a host that cannot be opened has already gone.
void waitForProcessExit(std::int64_t pid, std::chrono::nanoseconds timeout);

// The same, where neither the updater itself (`updaterPid`) nor a process created after
// `latestHostCreation` (a FILETIME count) can be the host. waitForProcessExit passes the
// updater's own identifier and creation time.
void waitForHostExit(std::int64_t pid, std::chrono::nanoseconds timeout, DWORD updaterPid,
                     std::uint64_t latestHostCreation);

struct LaunchRequest {
  std::wstring program;           // the full path of the file to start; never looked up
  std::wstring commandLine;       // the whole command line, the program's name first
  std::wstring workingDirectory;  // "" for the updater's own
  DWORD creationFlags = 0;
  bool hideWindow = false;
  HANDLE job = nullptr;  // the job the process starts in, where the system lets it join one
};

// Starts a process and does not wait for it. Its standard handles are the null device and
// it inherits no other handle. On success `process` owns the new process's handle.
Error launchProcess(const LaunchRequest& request, ProcessHandle& process);

// What the application (the new version, or the old one started again) is started as: exactly
// the file at `targetFullPath`, with no arguments (its command line is its path, quoted as
// needed), its own folder as working directory, and a process group of its own, so console
// control events sent to the updater miss it.
// With `job`, it starts in that job.
LaunchRequest newVersionLaunchRequest(const std::wstring& targetFullPath, HANDLE job = nullptr);

// A job for the new version's probation: every process the new version starts joins it too,
// unless it asks to leave (CREATE_BREAKAWAY_FROM_JOB). Closing the handle ends nothing. Invalid
// where the system makes none.
JobHandle createProbationJob();

// Ends every process in `job` (which may be null) and waits, 5 seconds at most, until they are
// gone, so that the files they ran from are free.
void endJob(HANDLE job);

// The start of the names of the updater's kernel objects, in the session's namespace.
inline constexpr wchar_t kObjectNamePrefix[] = L"Local\\quillmere-updater-";

// An event that a started program sets to report that it runs, with a name nobody can guess
// (128 random bits), which `name` receives. Invalid when none could be made.
EventHandle createRunningEvent(std::wstring& name);

// Waits until the new version `process` reports that it runs (sets `running`, which may be
// null), ends, or `limit` passes. Fails (exitError) when it ended with a status other than 0
// before it reported: a version that cannot run. With `reportRequired` (and an event to report
// through), passing the limit fails too: the process is ended and the error is
// "no report <program>: <limit in seconds> s". Otherwise a version that has run that long counts
// as running.
Error waitForNewVersionToRun(HANDLE process, HANDLE running, std::chrono::milliseconds limit, bool reportRequired,
                             std::wstring_view program);

// Has a hidden command interpreter delete the updater's own file about a second after the
// updater has exited. Every failure is passed over: the file then stays.
void selfDelete();

// The interpreter's command line that waits about a second and then deletes `path`, with
// ping taken from `systemFolder`.
std::wstring selfDeleteCommandLine(const std::wstring& systemFolder, const std::wstring& path);

}  // namespace updater::internal
