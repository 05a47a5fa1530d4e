// What the kit's files share, and its pure logic declared for its tests; applications use host.h.
//
//   host.cpp          the public calls, and what they refuse before the application exits
//   prepare_update.cpp  prepareUpdate: the new version staged while the application runs
//   files_to_fetch.cpp  filesToFetch: what a new version's folder needs from a download
//   private_copy.cpp  the private copy of the updater: its folder, its environment, its start
//   state_file.cpp    the file that records the last run started from a program, and its report mark
//   last_update.cpp   takeLastUpdate: reporting that the program runs, and what the program is told
//   judge_run.cpp     how a run went, from the updater's own lines
//   running_version.cpp  the folder of the running version, and a new version's folder
//   releases.cpp      findUpdate, and the release's URLs and version texts
//   download_update.cpp  downloadUpdate: a release's files into a new root, each checked
//   http_get.cpp      HTTP and HTTPS requests through WinHTTP, loaded at the first request
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handles.h"
#include "updater/host.h"

namespace updater::internal {

// The folder part of a full path, without its last separator.
inline std::wstring folderOfPath(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// --- host.cpp

// What an update works on, as full paths (the updater takes relative paths relative to its own
// current directory), and, when they cannot serve, why not.
struct UpdateFiles {
  std::wstring self;     // the calling program: the target
  std::wstring newFile;  // the download
  std::wstring shipped;  // the updater.exe the program ships
  StartResult::Reason unusable = StartResult::Reason::None;
  std::wstring error;
};
UpdateFiles updateFiles(const std::wstring& newVersion, const StartOptions& options);

// Why the program's folder cannot serve an update ("" when it can): a file of a name nobody else
// makes is made there and deleted, as the updater makes, renames and deletes files there. Found
// out now, the application can elevate or tell the user before it exits.
std::wstring unwritableFolder(const std::wstring& folder);

// --- running_version.cpp

// The version folder that `program`'s manifest names beside it (the first dependent assembly
// that is a folder there), or the program's own folder where it names none.
std::wstring versionFolderOf(const std::wstring& program, std::string_view manifest);

// The version folder that the running program's manifest names beside it; "" where it names none.
std::wstring namedVersionFolder();

// Why `newRoot`, a folder given as the new version, cannot serve `program`: it is inside one of
// the program's version folders (or one being staged), which an update writes or removes. ""
// when it can.
std::wstring newRootInAVersionFolder(const std::wstring& newRoot, const std::wstring& program);

// --- private_copy.cpp

// The private copy's environment entries: the application's own without the updater's
// variables, and the restart and report requests the options ask for; or, `preparing`, the
// request to prepare the new version alone.
std::vector<std::wstring> updaterEnvironmentEntries(std::vector<std::wstring> entries, const StartOptions& options,
                                                    bool preparing = false);

// A private copy of `shipped` in a new folder of its own under the temporary folder, after
// removing what earlier calls left there. "" with `error` when it cannot be made.
std::wstring makePrivateCopy(const std::wstring& shipped, std::wstring& error);

// Removes a private copy that was never started, and its folder.
void removePrivateCopy(const std::wstring& copy);

// Starts the private copy, suspended, with `commandLine`, its standard output and error going to
// `output` and the environment the options ask for (updaterEnvironmentEntries). "" on success,
// otherwise why not.
std::wstring startPrivateCopy(const std::wstring& copy, const std::wstring& commandLine, HANDLE output,
                              const StartOptions& options, PROCESS_INFORMATION& created, bool preparing = false);

// --- state_file.cpp

// A run of the updater: its process identifier and creation time (a FILETIME count).
struct RunId {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  bool operator==(const RunId&) const = default;
};

// The state file's first line, which names the run: "updater <pid> <creation time>\n".
std::string runHeader(const RunId& run);

// The run a state file's content names; none when its first line is not a header.
std::optional<RunId> recordedRun(std::string_view content);

// The file that records the last update started from `program`, in the user's local
// application data: one per program path, under any case of it. "" when there is no such folder.
std::wstring stateFile(const std::wstring& program);

// The state file's content, up to the most a run writes; never read through a link.
std::string readStateFile(const std::wstring& path);

// The process of `run` while it still runs.
ProcessHandle runningProcess(const RunId& run);

// The mark that a run was reported while it was under way. It names its run, and answers for
// no other: `markReported` makes it (false when it names this run already), `isMarkedReported`
// tells whether it names `run`.
std::wstring reportMark(const std::wstring& state);
bool markReported(const std::wstring& state, const RunId& run);
bool isMarkedReported(const std::wstring& state, const RunId& run);

// --- judge_run.cpp

// A run's lines from its output (the header line first), without their time stamps.
std::vector<std::wstring> runLines(std::string_view output);

// How a run ended, from its lines, which are the updater's own fixed texts: Succeeded after
// "更新完成!" (or a preparation's "新版本已准备: …"), Failed with the failure its failure line names, Failed with Interrupted when it
// has neither (it was ended before its last line).
struct RunVerdict {
  LastUpdate::Outcome outcome = LastUpdate::Outcome::None;
  LastUpdate::Failure failure = LastUpdate::Failure::None;
};
RunVerdict judgeRun(const std::vector<std::wstring>& lines);

// The one English sentence for an outcome of `program`: for a failure, the sentence of the line
// that says why.
std::wstring summaryOf(const LastUpdate& last, const std::wstring& program);

// The download a run installs, from its start line ("更新器启动 - PID: …, 新文件: <path>, 目标: …").
std::wstring downloadOf(const std::vector<std::wstring>& lines);

// The program a run replaces, from its start line.
std::wstring targetOf(const std::vector<std::wstring>& lines);

// --- files_to_fetch.cpp

// How a file of a new version stands where this program is signed, checked as the updater checks
// it: a valid signature of this program's publisher, and no older file version. An unsigned
// program takes anything. NotMade: the check could not be made (`error` names what failed).
struct PublisherCheck {
  enum Verdict { Taken, Refused, NotMade };
  Verdict verdict = Taken;
  std::wstring error;
};
PublisherCheck checkAgainstThisProgram(HANDLE file, const std::wstring& path);

// --- releases.cpp

// The version a.b.c.d (each part 0 to 65535, in decimal) as its four 16-bit parts, the major one
// highest; none for any other text.
std::optional<std::uint64_t> versionNumber(std::wstring_view text);

// The version a release folder's `latest` names: exactly one version and a line feed (a carriage
// return before it is allowed); none for anything else.
std::optional<std::uint64_t> latestVersion(std::string_view body);

// The URL of `relativePath` (backslashes between its parts; "" for the folder itself) in release
// `version` at `baseUrl` (with or without a slash at its end): "/" between the parts, each part
// percent-encoded as UTF-8, every byte but the unreserved ones (letters, digits, "-._~").
std::wstring releaseUrl(std::wstring_view baseUrl, std::wstring_view version, std::wstring_view relativePath);

// Where a range answer's body starts, from its Content-Range ("bytes <first>-<last>/<size>").
std::optional<std::uint64_t> contentRangeStart(std::wstring_view contentRange);

// Why `baseUrl` may not be asked ("" when it may): plain http where it is not allowed, or a
// scheme other than http and https.
std::wstring refusedBaseUrl(std::wstring_view baseUrl, const DownloadOptions& options);

// The running program's file version; 0 where it has none.
std::uint64_t runningVersion();

// --- http_get.cpp

// Owns a WinHTTP handle (an HINTERNET) and closes it when it goes out of scope.
class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(void* handle) : handle_(handle) {}
  InternetHandle(InternetHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  InternetHandle& operator=(InternetHandle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() { reset(); }

  bool valid() const { return handle_ != nullptr; }
  void* get() const { return handle_; }
  void reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

// How a request went.
struct HttpAnswer {
  // Received: the whole body (or, for HEAD, the headers). NoNetwork: nothing came back. Untrusted:
  // a certificate the system does not trust, or a redirect from https to http. Status: the server
  // answered `status`, neither 200 nor 206. Cut: the body broke off. Stopped: the receiver said stop.
  enum class Kind { Received, NoNetwork, Untrusted, Status, Cut, Stopped };
  Kind kind = Kind::Received;
  std::uint32_t status = 0;
  std::wstring error;  // why not, with the URL, where not Received
};

// What takes a response's body.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // The body starts at byte `start` of the resource (0 where the server sends all of it), and is
  // `length` bytes long where the server says so. False stops the transfer.
  virtual bool begin(std::uint64_t start, std::optional<std::uint64_t> length) = 0;
  virtual bool take(std::string_view bytes) = 0;
};

// Requests through one WinHTTP session, which keeps the connection to the last server asked.
class HttpSession {
 public:
  HttpSession();
  // GETs `url` (asks for it from byte `from` on where that is not 0), or only its headers with
  // `head`, into `receiver`. A body is taken from a 200 or a 206 answer only.
  HttpAnswer get(const std::wstring& url, std::uint64_t from, HttpReceiver& receiver, bool head = false);

 private:
  InternetHandle session_;
  InternetHandle connection_;
  std::wstring host_;
  unsigned port_ = 0;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

// --- last_update.cpp

// True when `run` is this process's parent and was created before it: this program was started
// by that run of the updater, whether or not the updater named an event to report through.
bool startedBy(const RunId& run);

}  // namespace updater::internal
