// The progress log: one time-stamped line per step, to standard output and to
// "quillmere-updater.log" in the user's temporary directory.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "handles.h"

namespace updater::internal {

// The run's log file, when it could be opened; writing to it appends at its end.
class UpdateLog {
 public:
  // Opens (creating when needed) the log file; holds no file when that fails.
  static UpdateLog open();
  void close() { file_.reset(); }
  HANDLE file() const { return file_.get(); }

 private:
  FileHandle file_;
};

// Writes "[YYYY-MM-DD hh:mm:ss] message\n" to standard output, then to the log file; the message
// is `pattern` filled with `values` (see fillMessage).
void logMessage(UpdateLog& log, const wchar_t* pattern, std::initializer_list<std::wstring_view> values = {});

// Writes text to the standard output the process was started with: UTF-16 to a console,
// UTF-8 bytes to a pipe or file. Failures are ignored.
void writeStandardOutput(std::wstring_view text);

// The log file's path inside `temporaryDirectory`, cleaned; the bare name when it is "".
std::wstring logFilePath(std::wstring_view temporaryDirectory);

// "YYYY-MM-DD hh:mm:ss"; milliseconds are dropped, never rounded.
std::wstring formatTimestamp(const SYSTEMTIME& time);

// The local time of a UTC time in `zone`, or the UTC time itself when there is no zone.
SYSTEMTIME localTime(const SYSTEMTIME& utc, const TIME_ZONE_INFORMATION* zone);

}  // namespace updater::internal
