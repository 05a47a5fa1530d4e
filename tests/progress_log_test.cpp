/*
 * Checks the text that goes into a progress log: timestamps, the log file's path, filled-in
 * messages, numbers and Windows error texts. Times and time zones are passed in as values, so the
 * results don't depend on the clock or zone of the machine running the tests. Error texts that
 * Windows supplies depend on its language, so they are compared with what systemMessage returns
 * instead of with fixed wording.
 */
#include "progress_log.h"

#include <gtest/gtest.h>

#include <optional>

#include "error.h"
#include "system_facts.h"
#include "text.h"

using namespace updater::internal;

namespace {

SYSTEMTIME utcTime(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD milliseconds) {
  // The weekday stays zero even where that is wrong for the date, so the conversion under test
  // must not rely on it.
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  time.wMilliseconds = milliseconds;
  return time;
}

// New York: UTC-5, and UTC-4 from the second Sunday of March to the first Sunday of November.
TIME_ZONE_INFORMATION newYork() {
  TIME_ZONE_INFORMATION zone = {};
  // Windows defines local time as UTC minus the bias, in minutes. Winter uses 300 + 0, which is
  // UTC-5, and summer 300 - 60 = 240, which is UTC-4.
  zone.Bias = 300;
  zone.StandardBias = 0;
  zone.DaylightBias = -60;
  // A year of zero makes this a yearly rule, in which the day field counts the weekday's
  // occurrence within the month and is not a date.
  zone.StandardDate = {0, 11, 0, 1, 2, 0, 0, 0};  // month 11, Sunday, first, 02:00
  zone.DaylightDate = {0, 3, 0, 2, 2, 0, 0, 0};   // month 3, Sunday, second, 02:00
  return zone;
}

TIME_ZONE_INFORMATION fixedOffset(LONG biasMinutes) {
  // The transition dates stay zero, and a month of zero tells Windows that the zone has no
  // daylight saving time. A bias of -480 then means UTC+8 all year.
  TIME_ZONE_INFORMATION zone = {};
  zone.Bias = biasMinutes;
  return zone;
}

struct TimestampCase {
  SYSTEMTIME utc;
  std::optional<TIME_ZONE_INFORMATION> zone;
  const char* expected;
};

TEST(Timestamp, IsLocalTimeToTheSecond) {
  const TimestampCase cases[] = {
      {utcTime(2026, 12, 31, 23, 59, 59, 999), std::nullopt, "2026-12-31 23:59:59"},  // never rounded up
      {utcTime(2027, 1, 1, 0, 0, 0, 0), std::nullopt, "2027-01-01 00:00:00"},
      {utcTime(2026, 3, 5, 7, 8, 9, 500), std::nullopt, "2026-03-05 07:08:09"},
      {utcTime(2027, 1, 1, 4, 59, 59, 999), newYork(), "2026-12-31 23:59:59"},   // standard time, old year
      {utcTime(2026, 7, 1, 12, 0, 0, 0), newYork(), "2026-07-01 08:00:00"},      // daylight saving time
      {utcTime(2026, 3, 8, 6, 59, 59, 0), newYork(), "2026-03-08 01:59:59"},     // just before the change
      {utcTime(2026, 3, 8, 7, 0, 0, 0), newYork(), "2026-03-08 03:00:00"},       // clocks jump forward
      {utcTime(2026, 12, 31, 16, 30, 0, 0), fixedOffset(-480), "2027-01-01 00:30:00"},  // Beijing
      {utcTime(99, 1, 2, 3, 4, 5, 0), std::nullopt, "0099-01-02 03:04:05"},
  };
  for (const TimestampCase& c : cases) {
    // Without a zone the UTC time comes back unchanged. With New York, 07:00 UTC on 8 March would
    // be 02:00 standard time, the moment the clocks jump, so 03:00 is expected.
    const SYSTEMTIME local = localTime(c.utc, c.zone ? &*c.zone : nullptr);
    EXPECT_EQ(toUtf8(formatTimestamp(local)), c.expected);
  }
}

TEST(TemporaryDirectory, LosesOneTrailingBackslashExceptAtADriveRoot) {
  EXPECT_EQ(trimTemporaryDirectory(L"C:\\Users\\me\\Temp\\"), L"C:\\Users\\me\\Temp");
  EXPECT_EQ(trimTemporaryDirectory(L"C:\\Temp"), L"C:\\Temp");
  // The backslash has to stay here: "C:" alone means the current directory on that drive, not its
  // root.
  EXPECT_EQ(trimTemporaryDirectory(L"C:\\"), L"C:\\");
  EXPECT_EQ(trimTemporaryDirectory(L"C:\\Temp\\\\"), L"C:\\Temp\\");
  EXPECT_EQ(trimTemporaryDirectory(L""), L"");
}

TEST(LogFilePath, JoinsAndCleans) {
  EXPECT_EQ(logFilePath(L"C:\\Users\\me\\Temp"), L"C:\\Users\\me\\Temp\\quillmere-updater.log");
  EXPECT_EQ(logFilePath(L"C:\\"), L"C:\\quillmere-updater.log");
  // Slashes become backslashes, doubled separators collapse, and "." and ".." are resolved. The
  // leading pair of a network path is kept, as the next case shows.
  EXPECT_EQ(logFilePath(L"C:/Users//me/./Temp\\sub\\.."), L"C:\\Users\\me\\Temp\\quillmere-updater.log");
  EXPECT_EQ(logFilePath(L"\\\\server\\share\\tmp\\"), L"\\\\server\\share\\tmp\\quillmere-updater.log");
  EXPECT_EQ(logFilePath(L""), L"quillmere-updater.log");  // the current directory
}

TEST(FillMessage, PlacesValuesInOrder) {
  EXPECT_EQ(fillMessage(L"更新器启动 - PID: %s, 新文件: %s, 目标: %s", {L" 12x", L"C:\\n.exe", L"C:\\A B\\a.exe"}),
            L"更新器启动 - PID:  12x, 新文件: C:\\n.exe, 目标: C:\\A B\\a.exe");
  EXPECT_EQ(fillMessage(L"等待进程 %d 退出...", {decimal(1234)}), L"等待进程 1234 退出...");
  // The last "%" has no letter after it and stays as it is.
  EXPECT_EQ(fillMessage(L"%v, 100%", {L"a %s b"}), L"a %s b, 100%");  // values are not scanned again
}

TEST(Decimal, CoversTheWholeRange) {
  EXPECT_EQ(decimal(0), L"0");
  EXPECT_EQ(decimal(-5), L"-5");
  EXPECT_EQ(decimal(9223372036854775807LL), L"9223372036854775807");
  // Written as a subtraction because 9223372036854775808 doesn't fit the type. For the same reason
  // this value can't be converted by negating it first.
  EXPECT_EQ(decimal(-9223372036854775807LL - 1), L"-9223372036854775808");
}

TEST(SystemMessage, HasNoLineBreakAndFallsBackToTheCode) {
  const std::wstring notFound = systemMessage(ERROR_FILE_NOT_FOUND);
  // Calling back() on an empty string is undefined, so the test has to stop here if there is no
  // text.
  ASSERT_FALSE(notFound.empty());
  EXPECT_NE(notFound.back(), L'\n');
  EXPECT_NE(notFound.back(), L'\r');
  // The code is written in decimal: 0x2000FFFF is 536936447.
  EXPECT_EQ(systemMessage(0x2000FFFF), L"winapi error #536936447");  // no system text for this code
  EXPECT_EQ(fileError(L"open", L"C:\\x y\\a.exe", 0x2000FFFF).text(), L"open C:\\x y\\a.exe: winapi error #536936447");
  EXPECT_EQ(renameError(L"a.exe", L"a.exe.bak", ERROR_FILE_NOT_FOUND).text(), L"rename a.exe a.exe.bak: " + notFound);
}

}  // namespace
