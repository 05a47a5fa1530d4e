// Judging a run: what the updater's own lines, whose texts are fixed, say about how an update
// went. The table below says what each failure line means, and the sentence an application can
// show for it.
#include "host_internal.h"

#include <algorithm>
#include <cwchar>

#include "paths.h"
#include "text.h"

namespace updater::internal {

namespace {

using Failure = LastUpdate::Failure;

// The updater's last line when an update went through.
constexpr wchar_t kCompleted[] = L"更新完成!";

// A preparation's last line when the new version is ready: "新版本已准备: <its folder>".
constexpr wchar_t kPrepared[] = L"新版本已准备: ";

// A line of its own for each folder of the program's that could not be removed yet.
constexpr wchar_t kLeftForLater[] = L"将在下次更新时删除: ";

// A failure line of the updater, what it says about the update, and the sentence for it, in
// which %s stands for the program.
struct FailureLine {
  const wchar_t* start;
  Failure failure;
  const wchar_t* sentence;
};

// Where the old version could not be put back, that is what counts, whatever failed before.
constexpr FailureLine kOldVersionNotBack = {
    L"恢复旧版本失败: ", Failure::RollbackFailed,
    L"The update failed, and the old version could not be put back: %s is the version that failed (or missing), "
    L"and the old version is kept under that name with .bak appended. Nothing was started. Do not offer that "
    L"version again; start the old version from its .bak file, or reinstall."};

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
    {L"新版本目录位于已安装版本的目录中", Failure::Other,
     L"The update was refused: the new version's folder is inside a version folder of %s, which the update writes or "
     L"removes."},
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

// A refusal whose check could not be made (the installed version or the system's own file could
// not be read): the download is not to blame. %s: the program, then the updater's reason.
constexpr FailureLine kUncheckedDownload = {
    L"校验新版本失败: ", Failure::Other,
    L"The update was not made: the download could not be checked against the installed %s (%s); nothing was changed. "
    L"Try again later."};

// A refusal of a new version's folder by its inventory: an inventory.dll that is not the
// publisher's, or a file in the staged folder that it does not list. %s: the program, then the
// updater's reason, which names the file.
constexpr FailureLine kUntrustedFolder = {
    L"校验新版本失败: ", Failure::Untrusted,
    L"The update of %s was refused: the files of the new version's folder are not the ones its publisher listed "
    L"and signed (%s); the old version is in place. Do not install it; report it."};

// A new version's folder without its inventory, or with a file missing, cut short or changed: a
// download cut short or damaged. %s: the program, then the updater's reason, which names the file.
constexpr FailureLine kDamagedFolder = {
    L"校验新版本失败: ", Failure::BadDownload,
    L"The update of %s was refused: the new version's folder is not whole (%s), most likely a download cut short or "
    L"damaged; the old version is in place. Fetch it again."};

// A new version whose executable names no version folder in it, where the installed version has
// one: most likely a download cut short or unpacked in part.
constexpr FailureLine kDownloadWithoutFolder = {
    L"校验新版本失败: ", Failure::BadDownload,
    L"The update of %s was refused: the download is not a whole version (%s); nothing was changed. Fetch the "
    L"download again."};

// A new version's folder that does not fit the installed version: it names the installed
// version's folder, which holds other files.
constexpr FailureLine kMismatchedFolder = {
    L"校验新版本失败: ", Failure::Other,
    L"The update of %s was refused: the new version's folder does not fit the installed version (%s); nothing "
    L"was changed."};

// The failure line of a run and what it means, and the updater's error text in it; null when it
// has none.
const FailureLine* failureOf(const std::vector<std::wstring>& lines, std::wstring_view* reason = nullptr) {
  const std::wstring download = downloadOf(lines);
  const std::wstring staged = targetOf(lines) + kStagingSuffix;
  const auto found = [&](const FailureLine& kind, std::wstring_view line) {
    if (reason != nullptr) *reason = line.substr(std::wcslen(kind.start));
    return &kind;
  };
  for (const std::wstring& line : lines) {
    if (line.starts_with(kOldVersionNotBack.start)) return found(kOldVersionNotBack, line);
  }
  for (const std::wstring& line : lines) {
    for (const FailureLine& kind : kFailureLines) {
      if (!line.starts_with(kind.start)) continue;
      const std::wstring_view error = std::wstring_view(line).substr(std::wcslen(kind.start));
      // The updater's errors read "<operation> <path>: …": what was done, to what.
      const std::wstring_view operation = error.substr(0, error.find(L' '));
      const std::wstring_view subject = error.substr(std::min(error.size(), operation.size() + 1));
      const bool isCheck = operation == L"signature" || operation == L"publisher" || operation == L"version";
      // The download, or a file in it where it is a folder.
      const bool inTheDownload =
          !download.empty() && (subject.starts_with(download + L": ") || subject.starts_with(download + L"\\"));
      const bool namesTheDownload = inTheDownload && (operation == L"open" || operation == L"read");
      if (namesTheDownload && (kind.failure == Failure::CannotWrite || kind.failure == Failure::Untrusted)) {
        return found(kUnreadableDownload, line);
      }
      // Only a check of the staged copy itself can find the download untrusted.
      const bool judgesTheDownload = isCheck && subject.starts_with(staged + L": ");
      const bool judgesTheInventory =
          operation == L"inventory" || (isCheck && subject.find(L"\\inventory.dll: ") != std::wstring_view::npos);
      // An inventory that lists a file the folder lacks or has otherwise, or that is missing itself.
      const bool damaged = operation == L"inventory" && (error.ends_with(L": missing") ||
                                                         error.ends_with(L": another size or content than the inventory's"));
      if (kind.failure == Failure::Untrusted && damaged) return found(kDamagedFolder, line);
      if (kind.failure == Failure::Untrusted && judgesTheInventory) return found(kUntrustedFolder, line);
      // A folder the download names that is not whole, or one here that the update cannot take.
      if (kind.failure == Failure::Untrusted && operation == L"folder") {
        return found(inTheDownload ? kDownloadWithoutFolder : kMismatchedFolder, line);
      }
      if (kind.failure == Failure::Untrusted && !judgesTheDownload) return found(kUncheckedDownload, line);
      return found(kind, line);
    }
  }
  return nullptr;
}

// A log line without its "[YYYY-MM-DD hh:mm:ss] " time stamp.
std::wstring withoutTimestamp(std::string_view line) {
  const bool stamped = line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
  return fromUtf8(stamped ? line.substr(22) : line);
}

}  // namespace

std::wstring downloadOf(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return {};
  const std::wstring_view line = lines.front();
  const size_t start = line.find(L", 新文件: ");
  const size_t end = line.rfind(L", 目标: ");
  if (start == std::wstring_view::npos || end == std::wstring_view::npos || end < start) return {};
  return std::wstring(line.substr(start + 7, end - start - 7));
}

std::wstring targetOf(const std::vector<std::wstring>& lines) {
  if (lines.empty()) return {};
  const size_t start = lines.front().rfind(L", 目标: ");
  return start == std::wstring::npos ? std::wstring() : lines.front().substr(start + 6);
}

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
  if (!lines.empty() && (lines.back() == kCompleted || lines.back().starts_with(kPrepared))) {
    return {LastUpdate::Outcome::Succeeded, Failure::None};
  }
  const FailureLine* failure = failureOf(lines);
  return {LastUpdate::Outcome::Failed, failure != nullptr ? failure->failure : Failure::Interrupted};
}

namespace {

// The one sentence for an outcome.
std::wstring sentenceOf(const LastUpdate& last, const std::wstring& program) {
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
  std::wstring_view reason;
  const FailureLine* failure = failureOf(last.lines, &reason);
  const wchar_t* sentence = failure != nullptr ? failure->sentence
                                               : L"The update was interrupted before it finished; %s starts, but may "
                                                 L"be the old version.";
  return fillMessage(sentence, {program, reason});
}

// What a run left for the next one to remove, as sentences; "" for nothing.
std::wstring leftForLater(const std::vector<std::wstring>& lines) {
  std::wstring sentences;
  for (const std::wstring& line : lines) {
    if (line.starts_with(kLeftForLater)) {
      sentences += L" " + line.substr(std::wcslen(kLeftForLater)) + L" could not be removed yet; the next update removes it.";
    }
  }
  return sentences;
}

}  // namespace

std::wstring summaryOf(const LastUpdate& last, const std::wstring& program) {
  return sentenceOf(last, program) + leftForLater(last.lines);
}

}  // namespace updater::internal
