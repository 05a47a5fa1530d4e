// The host kit: what an application links to update itself with updater.exe.
//
//   updater::LastUpdate last = updater::takeLastUpdate();  // at start-up, once the window is up
//   if (auto result = updater::startUpdate(downloadedExe); result.started) return 0;  // exit now
//
// and, to find and fetch releases from a web server (on a thread of their own):
//   findUpdate(baseUrl) -> downloadUpdate(baseUrl, version, newRoot, progress) -> prepareUpdate(newRoot),
//   then startUpdate(newRoot) when the user restarts.
//
// Call the kit from one thread at a time. Every call may throw std::bad_alloc, and nothing else;
// the name() functions throw nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace updater {

struct StartResult {
  // Why no update was started: NoUpdater (the shipped updater.exe is missing or unusable),
  // NoDownload (the new executable is missing, or this very program, its staged copy or its
  // backup; or the new version's folder holds no executable of this program's name, or lies in
  // one of this program's version folders), CannotWrite (the program's folder cannot be written: elevate, or install
  // where the user can write), UnderWay (an update of this program is under way already: exit,
  // or tell the user), Other (see `error`).
  enum class Reason { None, NoUpdater, NoDownload, CannotWrite, UnderWay, Other };
  bool started = false;
  Reason reason = Reason::None;
  std::wstring error;  // why not, when !started: one English sentence, with the path and the system's text
};

struct StartOptions {
  std::wstring shippedUpdater;    // empty: updater.exe in the running version's folder, or beside the calling program
  bool restartOnFailure = true;   // the updater starts the old version again when the update fails
  // The new version must report, by calling takeLastUpdate() within 60 seconds of its start, that
  // it runs; one that has not (hung, or held open by a crash dialog) is ended and counts as a
  // failed start. Off: a new version that runs for 10 seconds counts as running.
  // The 60 seconds count from the start, at every update: a program that shows a dialog before it
  // calls takeLastUpdate() (a licence, a migration, a first-run wizard) is ended while the user
  // reads it. Call takeLastUpdate() before any such dialog, or turn this off.
  bool requireReport = true;
};

// Starts a private copy of the updater to replace the calling program with `newExecutable`.
// `newExecutable` may also be a folder, the new version of an application that keeps its files in
// a version folder: the new executable, under this program's file name, beside the version
// folder it names. Refuses, before the program exits, what cannot work (see StartResult::Reason).
// The caller exits at once when `started`. The updater started is a copy of the one the running
// version ships: updater.exe in its version folder, or else beside the program.
[[nodiscard]] StartResult startUpdate(const std::wstring& newExecutable, const StartOptions& options = StartOptions());
[[deprecated("pass StartOptions with shippedUpdater set")]] [[nodiscard]] StartResult startUpdate(
    const std::wstring& newExecutable, const std::wstring& shippedUpdater);

struct LastUpdate {
  // None: nothing to report. UnderWay: an update of this program runs now (this is a second
  // instance): tell the user or exit, this program is about to be replaced.
  enum class Outcome { None, Succeeded, Failed, UnderWay };
  // Why it failed: BadDownload (the download could not be read, is no disk file, did not start
  // as a program, or is a new version's folder that is not whole: its executable names no version
  // folder, or the folder's inventory is missing, or a file it lists is missing, cut short or
  // changed: fetch it again), Crashed (the new version ended at its start, or did not
  // report within 60 seconds that it runs: do not offer that version again), CannotWrite (the
  // program's folder or file could not be written, moved or replaced: elevate, or try later),
  // Busy (another run held the program), Interrupted (the run was ended before its last line: a
  // forced end, a power cut), Untrusted (the download is not signed by the publisher of the
  // installed version, or is older than it, or a version folder's inventory is not its
  // publisher's or does not list a file the staged folder holds: do not install it; report it), Other (a refused
  // path or hold, or a signature check that could not be made: `summary` says which),
  // RollbackFailed (the new version failed and the old one could not be put back: the program is
  // the version that failed, the old one is kept as the program's path with ".bak" appended, and
  // nothing was started).
  enum class Failure { None, BadDownload, Crashed, CannotWrite, Busy, Interrupted, Untrusted, Other, RollbackFailed };
  Outcome outcome = Outcome::None;
  Failure failure = Failure::None;  // set when Failed
  std::wstring summary;             // one English sentence for a log or a message box
  std::vector<std::wstring> lines;  // the run's own lines (the updater's texts), without time stamps
  // Where Failed: the download the run was given, which the updater keeps after a failure (a file,
  // or a new version's folder). removeDownload() removes it; nothing else does.
  std::wstring download;
};

// At start-up, once the program is up (its main window shown), and within 60 seconds of its start.
// In a program the updater started (the new version, or the old one started again), it reports
// to the updater that the program runs, by the time it returns. In the new version the update is
// then done: Succeeded at once, while the updater still cleans up. In the old version started
// again it waits (a few seconds at most) for the run's end and reports it. In any other process,
// while the run is under way, UnderWay at once, and the report stays for later. Each update is
// reported once.
[[nodiscard]] LastUpdate takeLastUpdate();

// Removes the download a failed update kept (`last.download`): the file, or the new version's
// folder with what it holds, through handles that never follow a link. Refuses (false, with
// `error`) a download that is or holds this program's own folder. True when there was none.
bool removeDownload(const LastUpdate& last, std::wstring* error = nullptr);

// The outcome of prepareUpdate: the new version ready beside the running one, or why not.
struct PrepareResult {
  bool ready = false;  // startUpdate(newRoot) now costs the user one rename and the start
  // Why not, where nothing ran: as startUpdate refuses (NoUpdater, NoDownload, CannotWrite,
  // UnderWay: an update of this program runs now), or Other (see `error`).
  StartResult::Reason reason = StartResult::Reason::None;
  // Why not, where the updater ran and refused the new version, as LastUpdate says it:
  // BadDownload (a file is missing, cut short or changed, and the running version has none like
  // it: fetch it whole), Untrusted (do not install it; report it), CannotWrite, Busy (an update of
  // this program was under way), Interrupted, Other.
  LastUpdate::Failure failure = LastUpdate::Failure::None;
  std::wstring error;               // why not: one English sentence
  std::vector<std::wstring> lines;  // the updater's lines, where it ran
};

// Prepares the new version `newRoot` (a folder as startUpdate takes it) while this program runs:
// a private copy of the updater stages and checks the new version's folder beside the running
// one, changes nothing this program runs from, and is waited for. It takes as long as the
// staging (a second or two for a large application); call it from a thread of its own, and
// nothing else of the kit meanwhile. Once it is ready, startUpdate(newRoot) finds the folder
// prepared and only switches to it; a prepared folder that no update takes goes with the next
// update. Preparing a new executable alone checks it and stages nothing.
[[nodiscard]] PrepareResult prepareUpdate(const std::wstring& newRoot, const StartOptions& options = StartOptions());

// A file of the new version that the running version's folder does not have as its inventory
// lists it: download it into the new root's version folder at `path`.
struct FileToFetch {
  std::wstring path;  // relative to the version folder, with backslashes
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct FetchList {
  // Why there is no list: BadDownload (the inventory cannot be read, or lists nothing: fetch it
  // again), Untrusted (this program is signed, and the inventory is not signed by its publisher,
  // or is of an older version: download nothing more of that release; report it), Other (the
  // check could not be made: see `error`).
  enum class Reason { None, BadDownload, Untrusted, Other };
  bool listed = false;
  Reason reason = Reason::None;
  std::vector<FileToFetch> files;  // in the inventory's order
  std::wstring error;              // why not: one English sentence
};

// What a new version's folder needs from a download, given its inventory.dll (downloaded first:
// a few KiB) at `inventoryPath`: each file it lists that the running version's folder does not
// have with that size and SHA-256 (at the same path, or wherever the running version's inventory
// lists that content; each such file is read to be sure). A new root that holds the new
// executable, its folder's assembly manifest and inventory.dll, and these files is whole: the
// updater takes the rest from the running version. A program without a version folder needs every
// file. Where this program is signed, the inventory's signature and publisher are checked first,
// as the updater will check them.
[[nodiscard]] FetchList filesToFetch(const std::wstring& inventoryPath);

// Where the kit finds and downloads releases: a folder of files on any web server or CDN, as the
// release step writes it:
//   <base>/latest                                  the newest version, a.b.c.d, and a line feed
//   <base>/<a.b.c.d>/App.exe                       the executable, under this program's file name
//   <base>/<a.b.c.d>/App.<a.b.c.d>/…               its version folder: the assembly manifest,
//                                                  inventory.dll and every file it lists, by its
//                                                  relative path (/ for \, each part percent-encoded)
// Through WinHTTP, the system's client, loaded at the first request: the system's proxy settings
// and certificate checks apply, and a redirect from https to http is never followed.
struct DownloadOptions {
  // Plain http:// is refused unless allowed. An unsigned application has nothing but HTTPS to
  // know that the release is its publisher's; a signed one's updater takes only its publisher's
  // releases, and no older one, whatever the connection.
  bool allowPlainHttp = false;
};

struct FindResult {
  // Newer: `version` is newer than the running program's file version. Newest: no newer version
  // is offered (a `latest` that names an older or the same version offers nothing). NoNetwork:
  // the server could not be reached, or the connection broke. ServerError: it answered `status`
  // for `url`. BadAnswer: its latest is not one version and a line feed. Untrusted: plain http
  // not allowed, a certificate the system does not trust, or a redirect from https to http.
  enum class Outcome { Newer, Newest, NoNetwork, ServerError, BadAnswer, Untrusted };
  Outcome outcome = Outcome::Newest;
  std::wstring version;      // a.b.c.d, where Newer
  std::uint32_t status = 0;  // the HTTP status, where ServerError
  std::wstring url;          // what was asked for
  std::wstring error;        // one English sentence, where neither Newer nor Newest
};

// Reads `<baseUrl>/latest` and compares it with the running program's file version.
[[nodiscard]] FindResult findUpdate(const std::wstring& baseUrl, const DownloadOptions& options = DownloadOptions());

struct DownloadResult {
  // Ready: `newRoot` is a whole (sparse) new root: hand it to prepareUpdate or startUpdate.
  // NoNetwork: the server could not be reached, or the connection broke and did not come back.
  // ServerError: it answered `status` for `url`. BadDownload: `file` (a relative path; App.exe, or
  // the inventory) was not as listed twice over, or is no inventory: the release on the server is
  // damaged, or something on the way changes it. Untrusted: the running program is signed and the
  // release's inventory or executable is not its publisher's, or older; or as FindResult says.
  // Cancelled: the progress callback said stop. CannotWrite: `newRoot` could not be written, or
  // is not an empty folder. Whatever the outcome but Ready, what the call wrote is gone again.
  enum class Outcome { Ready, NoNetwork, ServerError, BadDownload, Untrusted, Cancelled, CannotWrite };
  Outcome outcome = Outcome::Ready;
  std::uint32_t status = 0;
  std::wstring url;
  std::wstring file;
  std::uint64_t bytes = 0;  // the bytes received, retries included
  std::uint64_t total = 0;  // the bytes the release needed: what the running version lacks
  std::wstring error;       // one English sentence, where not Ready
};

// Called with the bytes received so far and the total, from the calling thread, at least every
// 100 ms while bytes arrive; returning false cancels the download.
using DownloadProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Downloads release `version` from `baseUrl` into `newRoot` (made where missing; it must be
// empty): inventory.dll first, checked as filesToFetch checks it (for a signed program, its
// signature and publisher, before anything else is asked for), then the executable and the files
// the running version does not have, each checked against its inventory line as it lands (size,
// then SHA-256) and fetched once more where it is not as listed. A transfer cut short resumes
// from where it stopped where the server honours byte ranges, and starts again where it does not.
// Nothing downloaded is run or installed here. Call it from a thread of its own, and nothing else
// of the kit meanwhile.
[[nodiscard]] DownloadResult downloadUpdate(const std::wstring& baseUrl, const std::wstring& version,
                                            const std::wstring& newRoot, const DownloadProgress& progress = {},
                                            const DownloadOptions& options = DownloadOptions());

// The command line that starts `updaterCopy` to replace `target` with `newExecutable` once the
// process `pid` has ended, quoted as the updater reads it. Both paths should be full paths.
std::wstring updaterCommandLine(const std::wstring& updaterCopy, std::uint32_t pid, const std::wstring& newExecutable,
                                const std::wstring& target);

// The same without the program's name: the updater's arguments alone, as ShellExecuteExW takes
// them in lpParameters.
std::wstring updaterArguments(std::uint32_t pid, const std::wstring& newExecutable, const std::wstring& target);

// A private copy of the updater, made ready for the application to start itself, elevated
// (ShellExecuteExW, verb "runas", file `program`, parameters `arguments`), where the program's
// folder needs it. `program` is "" when no copy could be made; `reason` and `error` say why. The
// options' restart and report requests cannot reach a copy started that way.
struct PreparedUpdater {
  std::wstring program;
  std::wstring arguments;
  StartResult::Reason reason = StartResult::Reason::None;
  std::wstring error;
};
[[nodiscard]] PreparedUpdater prepareUpdater(const std::wstring& newExecutable,
                                             const StartOptions& options = StartOptions());

// The folder of the running version: the version folder that this program's manifest names
// beside it (the first assembly it depends on that is a plain folder there under exactly that
// name, as the updater decides it), or the program's own folder where it names none (a flat
// layout). Where the program finds the data files it ships. A version folder is the application's
// image: an update makes its files read-only, since the next version shares them; data the program
// writes belongs under %LOCALAPPDATA%, never there.
std::wstring versionFolder();

// The enumerators' names ("NoUpdater", "Succeeded", "BadDownload", …), for a log.
const wchar_t* name(StartResult::Reason reason) noexcept;
const wchar_t* name(LastUpdate::Outcome outcome) noexcept;
const wchar_t* name(LastUpdate::Failure failure) noexcept;
const wchar_t* name(FetchList::Reason reason) noexcept;
const wchar_t* name(FindResult::Outcome outcome) noexcept;
const wchar_t* name(DownloadResult::Outcome outcome) noexcept;

}  // namespace updater
