// downloadUpdate: a release's inventory first, then the executable and the files the running
// version does not have, into a new root laid out as the updater takes it (App.exe beside
// App.<version>\), each file checked against its inventory line as it lands. Whatever the outcome
// but Ready, what the call wrote goes again, and nothing else.
#include "host_internal.h"

#include "error.h"
#include "file_ops.h"
#include "folders.h"
#include "layout.h"
#include "paths.h"
#include "sha256.h"
#include "system_facts.h"
#include "text.h"

namespace updater {

using namespace internal;

namespace {

using Outcome = DownloadResult::Outcome;

// Transfers of one file that may break off in a row, each resumed, before the network counts as gone.
constexpr int kBreaksPerFile = 5;

// How often the caller hears of the bytes while they arrive.
constexpr ULONGLONG kProgressMilliseconds = 50;

// The most a file may hold that no line lists: the inventory, and an executable of unknown length.
constexpr std::uint64_t kInventoryLimit = 64ull << 20;
constexpr std::uint64_t kExecutableLimit = 4ull << 30;

// The caller's progress callback, told at most every kProgressMilliseconds while bytes arrive.
class Progress {
 public:
  explicit Progress(const DownloadProgress& callback) : callback_(callback) {}

  // False once the caller has said stop. The caller hears nothing before the total is known.
  bool add(std::int64_t bytes) {
    done += static_cast<std::uint64_t>(bytes);
    if (bytes > 0) received += static_cast<std::uint64_t>(bytes);
    const ULONGLONG now = GetTickCount64();
    if (total == 0 || now - told_ < kProgressMilliseconds) return !cancelled;
    return tell(now);
  }
  bool tell(ULONGLONG now = GetTickCount64()) {
    told_ = now;
    if (!cancelled && callback_ && !callback_(done, total)) cancelled = true;
    return !cancelled;
  }

  std::uint64_t done = 0;      // where the download stands
  std::uint64_t total = 0;
  std::uint64_t received = 0;  // every byte that came, those of a file fetched again too
  bool cancelled = false;

 private:
  const DownloadProgress& callback_;
  ULONGLONG told_ = 0;
};

// A file of the release as it arrives: written, hashed, and never longer than it may be.
class FileReceiver : public HttpReceiver {
 public:
  FileReceiver(HANDLE file, std::optional<std::uint64_t> limit, Progress& progress)
      : file_(file), limit_(limit), progress_(progress) {
    hash_.start();
  }

  bool begin(std::uint64_t start, std::optional<std::uint64_t>) override {
    if (start == written_) return true;  // the rest, or the whole from its start
    if (start != 0) return false;        // a range it did not ask for
    startOver();                         // the server sends the whole again
    return true;
  }
  bool take(std::string_view bytes) override {
    if (limit_ && written_ + bytes.size() > *limit_) {
      tooLong = true;
      return false;
    }
    DWORD wrote = 0;
    if (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) || wrote != bytes.size()) {
      writeError = GetLastError();
      return false;
    }
    hash_.add(bytes.data(), static_cast<DWORD>(bytes.size()));
    written_ += bytes.size();
    return progress_.add(static_cast<std::int64_t>(bytes.size()));
  }

  void startOver() {
    progress_.add(-static_cast<std::int64_t>(written_));
    SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
    SetEndOfFile(file_);
    hash_.start();
    written_ = 0;
    tooLong = false;
  }
  std::uint64_t written() const { return written_; }
  std::string sha256() {
    std::string digest;
    hash_.finish(digest);
    return digest;
  }

  bool tooLong = false;
  DWORD writeError = ERROR_SUCCESS;

 private:
  HANDLE file_;
  std::optional<std::uint64_t> limit_;
  Progress& progress_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
};

// Takes nothing: a HEAD request's length.
class LengthOnly : public HttpReceiver {
 public:
  bool begin(std::uint64_t, std::optional<std::uint64_t> found) override {
    length = found;
    return true;
  }
  bool take(std::string_view) override { return false; }
  std::optional<std::uint64_t> length;
};

class ReleaseDownload {
 public:
  ReleaseDownload(const std::wstring& baseUrl, const std::wstring& version, const std::wstring& newRoot,
                  const DownloadProgress& progress)
      : base_(baseUrl), version_(version), root_(fullPath(newRoot)), progress_(progress) {
    const std::wstring self = ownExecutablePath();
    program_ = std::wstring(lastPartOf(self));
    const std::wstring stem = endsWithExe(program_) ? program_.substr(0, program_.size() - 4) : program_;
    folder_ = stem + L"." + version;
  }

  DownloadResult run() {
    if (!versionNumber(version_)) {
      fail(Outcome::BadDownload, version_ + L" is not a version a.b.c.d");
      return result_;
    }
    if (!makeRoot()) return result_;
    // The inventory decides everything else; for a signed program, nothing more is asked for
    // until its publisher's signature is found on it.
    const std::wstring inventory = joinPath(folder_, kInventoryFile);
    FetchList list;
    for (int attempt = 0; attempt < 2 && !list.listed; ++attempt) {
      if (attempt > 0) discard(joinPath(root_, inventory));  // no inventory: fetched once more
      if (!fetch(inventory, std::nullopt, kInventoryLimit, nullptr)) return result_;
      list = filesToFetch(joinPath(root_, inventory));
      if (list.reason == FetchList::Reason::Untrusted || list.reason == FetchList::Reason::Other) {
        fail(Outcome::Untrusted, list.error);
        return result_;
      }
    }
    if (!list.listed) {
      fail(Outcome::BadDownload, list.error, inventory);
      return result_;
    }
    // The total, before the first file: the files listed and the executable.
    LengthOnly executable;
    const std::wstring executableUrl = releaseUrl(base_, version_, program_);
    if (!answered(session_.get(executableUrl, 0, executable, true), executableUrl)) return result_;
    if (executable.length && *executable.length > kExecutableLimit) {
      fail(Outcome::BadDownload, executableUrl + L" is larger than an executable may be", program_);
      return result_;
    }
    progress_.total = progress_.done;  // the inventory's
    for (const FileToFetch& file : list.files) progress_.total += file.size;
    progress_.total += executable.length.value_or(0);
    progress_.tell();
    for (const FileToFetch& file : list.files) {
      const InventoryLine line{file.sha256, file.size, file.path};
      if (!fetch(joinPath(folder_, file.path), file.size, file.size, &line)) return result_;
    }
    if (!fetch(program_, executable.length, executable.length.value_or(kExecutableLimit), nullptr)) return result_;
    const FileHandle written = openPlainFile(joinPath(root_, program_), GENERIC_READ, FILE_SHARE_READ);
    if (const PublisherCheck check = checkAgainstThisProgram(written.get(), joinPath(root_, program_));
        check.verdict != PublisherCheck::Taken) {
      fail(Outcome::Untrusted, check.error);
      return result_;
    }
    progress_.tell();
    result_.bytes = progress_.received;
    result_.total = progress_.total;
    return result_;
  }

 private:
  static bool endsWithExe(std::wstring_view name) {
    return name.size() > 4 && equalIgnoringCase(name.substr(name.size() - 4), L".exe");
  }

  // The new root: made where missing, or an empty folder already.
  bool makeRoot() {
    std::vector<std::wstring> missing;
    for (std::wstring at = root_; !at.empty() && inspect(at).kind == EntryKind::Missing; at = folderOf(at)) {
      if (!missing.empty() && missing.back() == at) break;  // a drive that is not there
      missing.push_back(at);
    }
    for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
      if (!CreateDirectoryW(systemPath(*at).c_str(), nullptr)) {
        return fail(Outcome::CannotWrite, fileError(L"write", *at, GetLastError()).text());
      }
      made_.push_back(*at);
    }
    std::vector<std::wstring> names;
    if (inspect(root_).kind != EntryKind::Folder || listNames(root_, names)) {
      return fail(Outcome::CannotWrite, root_ + L" is not a folder that can be written");
    }
    if (!names.empty()) return fail(Outcome::CannotWrite, root_ + L" is not empty");
    return true;
  }

  // The subfolders of `relative` in the new root, made where missing.
  bool makeFoldersFor(const std::wstring& relative) {
    for (size_t at = relative.find(L'\\'); at != std::wstring::npos; at = relative.find(L'\\', at + 1)) {
      const std::wstring folder = joinPath(root_, relative.substr(0, at));
      if (inspect(folder).kind == EntryKind::Folder) continue;
      if (!CreateDirectoryW(systemPath(folder).c_str(), nullptr)) {
        return fail(Outcome::CannotWrite, fileError(L"write", folder, GetLastError()).text());
      }
      made_.push_back(folder);
    }
    return true;
  }

  // Fetches `relative` into the new root: of `size` bytes where known, never more than `limit`,
  // and as `line` lists it where given; else once more; else BadDownload. A transfer that breaks
  // off resumes from where it stopped.
  bool fetch(const std::wstring& relative, std::optional<std::uint64_t> size, std::uint64_t limit,
             const InventoryLine* line) {
    const std::wstring url = releaseUrl(base_, version_, relative);
    const std::wstring path = joinPath(root_, relative);
    if (!makeFoldersFor(relative)) return false;
    FileHandle file = openFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!file.valid()) return fail(Outcome::CannotWrite, fileError(L"write", path, GetLastError()).text());
    written_.push_back({identityOf(file.get()), path});
    FileReceiver receiver(file.get(), limit, progress_);
    // A file still open cannot be removed: it is closed before any failure.
    const auto failed = [&](Outcome outcome, const std::wstring& why) {
      file.reset();
      return fail(outcome, why, relative);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt > 0) receiver.startOver();
      for (int breaks = 0;;) {
        const HttpAnswer answer = session_.get(url, receiver.written(), receiver);
        if (progress_.cancelled) return failed(Outcome::Cancelled, L"the download was cancelled");
        if (receiver.writeError != ERROR_SUCCESS) {
          return failed(Outcome::CannotWrite, fileError(L"write", path, receiver.writeError).text());
        }
        if (answer.kind == HttpAnswer::Kind::Received || receiver.tooLong) break;
        // Broken off, or answered with a range that was not asked for: the rest, or all again.
        const bool broken = answer.kind == HttpAnswer::Kind::Cut || answer.kind == HttpAnswer::Kind::Stopped;
        if (broken && ++breaks < kBreaksPerFile) {
          if (answer.kind == HttpAnswer::Kind::Stopped) receiver.startOver();
          continue;
        }
        file.reset();
        return answered(answer, url);
      }
      const bool whole = !receiver.tooLong && (!size || receiver.written() == *size);
      if (whole && (line == nullptr || receiver.sha256() == line->sha256)) return true;
    }
    return failed(Outcome::BadDownload, url + (line != nullptr ? L" is not as its inventory lists it" : L" is cut short"));
  }

  // True for an answer that came; otherwise the download fails as it says.
  bool answered(const HttpAnswer& answer, const std::wstring& url) {
    switch (answer.kind) {
      case HttpAnswer::Kind::Received: return true;
      case HttpAnswer::Kind::Untrusted: return fail(Outcome::Untrusted, answer.error);
      case HttpAnswer::Kind::Status:
        result_.status = answer.status;
        result_.url = url;
        return fail(Outcome::ServerError, answer.error);
      case HttpAnswer::Kind::Stopped:
        return fail(Outcome::NoNetwork, L"the server's answers for " + url + L" did not fit together");
      case HttpAnswer::Kind::NoNetwork:
      case HttpAnswer::Kind::Cut: return fail(Outcome::NoNetwork, answer.error);
    }
    return false;
  }

  // Removes a file this call wrote, to write it again.
  void discard(const std::wstring& path) {
    for (auto at = written_.begin(); at != written_.end(); ++at) {
      if (at->second != path) continue;
      (void)removeIfSameFile(path, at->first);
      written_.erase(at);
      return;
    }
  }

  // Ends the download with `outcome`, and removes what it wrote: its files where they are still
  // the ones it made, then its folders where that leaves them empty. Always false.
  bool fail(Outcome outcome, const std::wstring& why, const std::wstring& file = {}) {
    result_.outcome = outcome;
    result_.file = file;
    result_.error = L"The download of version " + version_ + L" from " + base_ + L" failed: " + why + L".";
    result_.bytes = progress_.received;
    result_.total = progress_.total;
    for (const auto& [identity, path] : written_) (void)removeIfSameFile(path, identity);
    written_.clear();
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) RemoveDirectoryW(systemPath(*folder).c_str());
    made_.clear();
    return false;
  }

  const std::wstring base_, version_, root_;
  std::wstring program_;  // this program's file name, the executable's in the release
  std::wstring folder_;   // the version folder's name
  Progress progress_;
  HttpSession session_;
  DownloadResult result_;
  std::vector<std::pair<FileIdentity, std::wstring>> written_;  // the files this call made
  std::vector<std::wstring> made_;                             // the folders it made, outermost first
};

}  // namespace

DownloadResult downloadUpdate(const std::wstring& baseUrl, const std::wstring& version, const std::wstring& newRoot,
                              const DownloadProgress& progress, const DownloadOptions& options) {
  if (std::wstring refused = refusedBaseUrl(baseUrl, options); !refused.empty()) {
    DownloadResult result;
    result.outcome = Outcome::Untrusted;
    result.error = L"The download of version " + version + L" was not made: " + refused + L".";
    return result;
  }
  return ReleaseDownload(baseUrl, version, newRoot, progress).run();
}

const wchar_t* name(DownloadResult::Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::Ready: return L"Ready";
    case Outcome::NoNetwork: return L"NoNetwork";
    case Outcome::ServerError: return L"ServerError";
    case Outcome::BadDownload: return L"BadDownload";
    case Outcome::Untrusted: return L"Untrusted";
    case Outcome::Cancelled: return L"Cancelled";
    case Outcome::CannotWrite: return L"CannotWrite";
  }
  return L"?";
}

}  // namespace updater
