// The host kit: what an application links to update itself with updater.exe.
//
//   if (auto result = updater::startUpdate(downloadedExe); result.started) return 0;  // exit now
//   updater::LastUpdate last = updater::takeLastUpdate();  // at start-up: how did it go?
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

struct StartResult {
  // Why no update was started: NoUpdater (the shipped updater.exe is missing or unusable),
  // NoDownload (the new executable is), CannotWrite (the program's folder cannot be written:
  // elevate, or install where the user can write), UnderWay (an update of this program is
  // under way already: exit, or tell the user), Other (see `error`).
  enum class Reason { None, NoUpdater, NoDownload, CannotWrite, UnderWay, Other };
  bool started = false;
  Reason reason = Reason::None;
  std::wstring error;  // why not, when !started: one English sentence, with the path and the system's text
};

struct StartOptions {
  std::wstring shippedUpdater;    // empty: updater.exe beside the calling program
  bool restartOnFailure = true;   // the updater starts the old version again when the update fails
};

// Starts a private copy of the updater to replace the calling program with `newExecutable`.
// Refuses, before the program exits, what cannot work (see StartResult::Reason). The caller
// exits at once when `started`.
StartResult startUpdate(const std::wstring& newExecutable);  // default options
StartResult startUpdate(const std::wstring& newExecutable, const std::wstring& shippedUpdater);
StartResult startUpdate(const std::wstring& newExecutable, const StartOptions& options);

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
std::wstring updaterCommandLine(const std::wstring& updaterCopy, std::uint32_t pid, const std::wstring& newExecutable,
                                const std::wstring& target);

}  // namespace updater
