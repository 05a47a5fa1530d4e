/*
 * Builds each log line once, stamped with local time, and sends it to standard output and then to
 * the log file if one is open. logMessage fills the pattern and hands the text to writeLine, which
 * does the stamping and both writes. The standard output handle and the time zone are fetched at
 * first use and shared by later calls. Write failures are ignored, so logging cannot stop an
 * update.
 */
#include "progress_log.h"

#include "file_ops.h"
#include "paths.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

constexpr wchar_t kLogFileName[] = L"quillmere-updater.log";

// Append-only: FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end,
// so runs that share the file never overwrite each other's lines.
constexpr DWORD kAppendOnlyAccess =
    FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// WriteConsoleW takes at most this many characters at a time.
constexpr size_t kConsoleChunk = 16000;

HANDLE standardOutput() {
  static const HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  return handle;
}

// The time zone is read once, at the first time stamp, and kept for the run.
const TIME_ZONE_INFORMATION* timeZone() {
  static TIME_ZONE_INFORMATION zone;
  // Initialising this flag is what fills zone, so both are set together, once.
  static const bool known = GetTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID;
  return known ? &zone : nullptr;
}

void appendTwoDigits(std::wstring& text, unsigned value) {
  // Only the last two digits are kept, so a year has to be passed in two halves.
  text += static_cast<wchar_t>(L'0' + value / 10 % 10);
  text += static_cast<wchar_t>(L'0' + value % 10);
}

void writeLine(UpdateLog& log, std::wstring_view text) {
  SYSTEMTIME utc;
  GetSystemTime(&utc);
  std::wstring line = L"[" + formatTimestamp(localTime(utc, timeZone())) + L"] ";
  line += text;
  line += L'\n';

  writeStandardOutput(line);
  if (log.file() != INVALID_HANDLE_VALUE) {
    const std::string bytes = toUtf8(line);
    DWORD written;
    // The whole line goes out in a single write, so a run sharing the file does not add its text
    // between the stamp and the message.
    WriteFile(log.file(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
}

}  // namespace

UpdateLog UpdateLog::open() {
  UpdateLog log;
  const std::wstring path = logFilePath(temporaryDirectory());
  // Without FILE_SHARE_DELETE, nobody can delete or rename the log while a run holds it open.
  log.file_.reset(CreateFileW(systemPath(path).c_str(), kAppendOnlyAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return log;
}

void logMessage(UpdateLog& log, const wchar_t* pattern, std::initializer_list<std::wstring_view> values) {
  writeLine(log, fillMessage(pattern, values));
}

void writeStandardOutput(std::wstring_view text) {
  const HANDLE output = standardOutput();
  DWORD mode;
  // The null device is a character device too, but GetConsoleMode fails on it, so it takes the
  // byte route below.
  if (GetFileType(output) == FILE_TYPE_CHAR && GetConsoleMode(output, &mode)) {
    // 40000 characters go out as 16000, 16000 and 8000.
    for (size_t start = 0; start < text.size(); start += kConsoleChunk) {
      const std::wstring_view piece = text.substr(start, kConsoleChunk);
      DWORD written;
      WriteConsoleW(output, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr);
    }
    return;
  }
  const std::string bytes = toUtf8(text);
  DWORD written;
  WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring logFilePath(std::wstring_view temporaryDirectory) {
  if (temporaryDirectory.empty()) return kLogFileName;
  return cleanPath(joinPath(temporaryDirectory, kLogFileName));
}

std::wstring formatTimestamp(const SYSTEMTIME& time) {
  std::wstring text;
  // 2025 is written as 20 and then 25.
  appendTwoDigits(text, time.wYear / 100);
  appendTwoDigits(text, time.wYear % 100);
  text += L'-';
  appendTwoDigits(text, time.wMonth);
  text += L'-';
  appendTwoDigits(text, time.wDay);
  text += L' ';
  appendTwoDigits(text, time.wHour);
  text += L':';
  appendTwoDigits(text, time.wMinute);
  text += L':';
  appendTwoDigits(text, time.wSecond);
  return text;
}

SYSTEMTIME localTime(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION* zone) {
  SYSTEMTIME local;
  // A failed conversion also falls back to UTC, so local is never returned unfilled.
  if (zone == nullptr || !SystemTimeToTzSpecificLocalTime(zone, &utc, &local)) return utc;
  return local;
}

}  // namespace updater::internal
