// The host kit: what an application links to update itself with updater.exe.
//
//   if (auto result = updater::startUpdate(downloadedExe); result.started) return 0;  // exit now
//   updater::LastUpdate last = updater::takeLastUpdate();  // at start-up: how did it go?
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace updater {

struct StartResult {
  bool started = false;
  std::wstring error;  // why not, when !started
};

// Starts a private copy of the updater to replace the calling program with `newExecutable`.
// The caller exits at once when `started`.
StartResult startUpdate(const std::wstring& newExecutable);  // updater.exe beside the calling program
StartResult startUpdate(const std::wstring& newExecutable, const std::wstring& shippedUpdater);

struct LastUpdate {
  enum class Outcome { None, Succeeded, Failed };
  Outcome outcome = Outcome::None;
  std::vector<std::wstring> lines;  // that run's log lines, without time stamps
};

// At start-up, once the program is up: reports to an updater that started this program that it
// runs (the updater keeps the old version until then, or for a while), then tells how the last
// update that a program at this path started has ended. Reported once.
// While that update is still under way (the new version calling this at its very start), waits
// for it to end, for a few seconds at most; an update still running then is reported later.
LastUpdate takeLastUpdate();

// The command line that starts `updaterCopy` to replace `target` with `newExecutable` once the
// process `pid` has ended, quoted as the updater reads it. Both paths should be full paths.
std::wstring updaterCommandLine(const std::wstring& updaterCopy, DWORD pid, const std::wstring& newExecutable,
                                const std::wstring& target);

}  // namespace updater
