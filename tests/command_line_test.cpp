/*
 * Runs the command line functions over tables of literal cases: splitting a line into arguments,
 * parsing a process id, and quoting arguments into a line. Quoting is checked twice, by splitting
 * its result again and by comparing the exact text, because the round trip alone would also accept
 * needless quotes. Table cases print their input as UTF-8 when they fail.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <limits>

#include "text.h"

using namespace updater::internal;

namespace {

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> arguments;
};

// Backslashes count as escapes only in front of a quote, where each pair gives one. Three and a
// quote give one backslash and a literal quote; four and a quote give two, and the quote then
// opens quoting, so the space in "b c" stays inside the argument.
TEST(SplitCommandLine, FollowsTheWindowsConvention) {
  const SplitCase cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L"updater.exe 1234 new.exe App.exe", {L"updater.exe", L"1234", L"new.exe", L"App.exe"}},
      {L"  a \t b  ", {L"a", L"b"}},
      {L"u \"C:\\Program Files\\App.exe\"", {L"u", L"C:\\Program Files\\App.exe"}},
      {L"u C:\"\\Program Files\"\\App.exe", {L"u", L"C:\\Program Files\\App.exe"}},  // pieces join
      {L"u \"C:\\Dir Name\\\\\" next", {L"u", L"C:\\Dir Name\\", L"next"}},          // doubled final backslash
      {L"u \"C:\\Dir Name\\\" next", {L"u", L"C:\\Dir Name\" next"}},                // a lone one escapes the quote
      {L"u a\\\\\\\"b", {L"u", L"a\\\"b"}},                                         // 2n+1 backslashes
      {L"u a\\\\\\\\\"b c\"", {L"u", L"a\\\\b c"}},                                  // 2n backslashes
      {L"u a\\b\\\\c", {L"u", L"a\\b\\\\c"}},                                       // not before a quote
      {L"u \"\" x", {L"u", L"", L"x"}},
      {L"u \"\"", {L"u", L""}},
      {L"u \"a\"\"b\" c", {L"u", L"a\"b c"}},  // "" inside quotes is a quote and ends the quoting
      {L"u \"unterminated arg", {L"u", L"unterminated arg"}},
      {L"\"C:\\Program Files\\u.exe\" 1 2 3 4", {L"C:\\Program Files\\u.exe", L"1", L"2", L"3", L"4"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(splitCommandLine(c.line), c.arguments) << toUtf8(c.line);
  }
}

struct PidCase {
  const wchar_t* text;
  // Empty means the text was refused, which keeps it apart from 0, a valid result.
  std::optional<std::int64_t> pid;
};

// The range is that of a signed 64-bit number, not of a 32-bit process id: 4294967297 (2^32 + 1)
// must come back whole and not wrap to 1. The minimum has a magnitude one above the maximum, so
// both ends are tried along with their first neighbour outside.
TEST(ParseProcessId, ReadsDecimalDigitsWithWhiteSpaceAround) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const PidCase cases[] = {
      {L"1234", 1234},
      {L"0", 0},
      {L"-5", -5},
      {L"+42", 42},
      {L"1234abc", std::nullopt},
      {L"12 34", std::nullopt},
      {L"32\\AppData\\Local\\Temp\\updater.exe", std::nullopt},  // a program path shifted into its place
      {L"77 \t\r\n\x3000", 77},  // white space after the digits
      {L"007", 7},
      {L"   99", 99},
      {L"\t\v\f\r77", 77},
      {L"\x0085\x00A0\x1680\x2000\x2005\x200A\x2028\x2029\x202F\x205F\x3000" L"5", 5},
      {L"\r\n5", std::nullopt},   // a line feed ends the parse
      {L"\n5", std::nullopt},
      {L" \r 5", 5},              // a carriage return alone is white space
      {L"\x200B" L"5", std::nullopt},  // a zero-width space is not white space
      {L"", std::nullopt},
      {L"abc", std::nullopt},
      {L"-", std::nullopt},
      {L"+", std::nullopt},
      {L"+-1", std::nullopt},
      {L"- 1", std::nullopt},
      {L"0x10", std::nullopt},
      {L"1_000", std::nullopt},
      {L"\xFF11" L"2", std::nullopt},  // full-width digits are not ASCII digits
      {L"9223372036854775807", kMax},
      {L"9223372036854775808", std::nullopt},
      {L"-9223372036854775808", kMin},
      {L"-9223372036854775809", std::nullopt},
      {L"99999999999999999999999", std::nullopt},
      {L"4294967297", 4294967297},
  };
  for (const PidCase& c : cases) {
    EXPECT_EQ(parseProcessId(c.text), c.pid) << toUtf8(c.text);
  }
}

TEST(QuoteArgument, WritesWhatSplittingReadsBack) {
  const std::wstring arguments[] = {
      L"plain",
      L"",
      L"with space",
      L"with\ttab",
      L"C:\\Program Files\\Demo\\App.exe",
      L"C:\\Dir Name\\",
      L"C:\\Dir Name\\\\",
      L"say \"hi\"",
      L"quote\"inside",
      L"back\\\"slash quote",
      L"a\\\\\"b",
      L"\"",
      L"\\",
      L"trailing\\",
      L"end with quote\"",
  };
  for (const std::wstring& argument : arguments) {
    const std::wstring line = L"program " + quoteArgument(argument);
    // Exactly two elements are expected, so an argument that falls apart at a space fails, and so
    // does an empty one that vanishes.
    const std::vector<std::wstring> expected = {L"program", argument};
    EXPECT_EQ(splitCommandLine(line), expected) << toUtf8(line);
  }
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quoteArgument(L"C:\\Apps\\App.exe"), L"C:\\Apps\\App.exe");
  EXPECT_EQ(quoteArgument(L"C:\\Program Files\\App.exe"), L"\"C:\\Program Files\\App.exe\"");
  EXPECT_EQ(quoteArgument(L""), L"\"\"");
  EXPECT_EQ(quoteArgument(L"a\\\"b"), L"a\\\\\\\"b");  // a quote escaped, not enclosed
  // The final backslash is doubled because a closing quote follows it; a single one would escape
  // that quote and leave the argument unterminated.
  EXPECT_EQ(quoteArgument(L"a b\\"), L"\"a b\\\\\"");
}

TEST(BuildCommandLine, JoinsProgramAndArguments) {
  EXPECT_EQ(buildCommandLine(L"C:\\Program Files\\Demo\\App.exe", {}), L"\"C:\\Program Files\\Demo\\App.exe\"");
  EXPECT_EQ(buildCommandLine(L"C:\\Apps\\App.exe", {}), L"C:\\Apps\\App.exe");
  // The empty argument has to be written as a pair of quotes, or the program would receive two
  // arguments instead of three.
  EXPECT_EQ(buildCommandLine(L"app", {L"1", L"two words", L""}), L"app 1 \"two words\" \"\"");
}

}  // namespace
