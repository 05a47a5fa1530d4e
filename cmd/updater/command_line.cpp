#include "command_line.h"

#include <limits>

namespace updater::internal {

namespace {

bool isSeparator(wchar_t c) { return c == L' ' || c == L'\t'; }

bool isWhiteSpace(wchar_t c) {
  constexpr std::wstring_view kSpaces = L" \t\v\f\x0085\x00A0\x1680\x2028\x2029\x202F\x205F\x3000";
  return (c >= 0x2000 && c <= 0x200A) || kSpaces.find(c) != std::wstring_view::npos;
}

}  // namespace

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> arguments;
  size_t i = 0;
  while (true) {
    while (i < line.size() && isSeparator(line[i])) ++i;
    if (i == line.size()) break;

    std::wstring argument;
    bool quoted = false;
    while (i < line.size() && (quoted || !isSeparator(line[i]))) {
      if (line[i] == L'\\') {
        size_t backslashes = 0;
        while (i < line.size() && line[i] == L'\\') ++backslashes, ++i;
        if (i < line.size() && line[i] == L'"') {
          argument.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) argument += line[i++];  // an escaped, literal quote
        } else {
          argument.append(backslashes, L'\\');
        }
      } else if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          argument += L'"';
          i += 2;
          quoted = false;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::optional<std::int64_t> parseProcessId(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const bool loneCarriageReturn = text[i] == L'\r' && (i + 1 == text.size() || text[i + 1] != L'\n');
    if (!isWhiteSpace(text[i]) && !loneCarriageReturn) break;
    ++i;
  }

  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';

  const size_t firstDigit = i;
  // Accumulate the magnitude; a negative number may reach one past the positive maximum.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const unsigned digit = text[i] - L'0';
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (i == firstDigit) return std::nullopt;
  // Anything but white space after the digits means the text is no identifier: a path that
  // slipped into this place ("32\AppData\...") must not name process 32.
  for (; i < text.size(); ++i) {
    if (!isWhiteSpace(text[i]) && text[i] != L'\r' && text[i] != L'\n') return std::nullopt;
  }

  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::wstring quoteArgument(std::wstring_view argument) {
  if (argument.empty()) return L"\"\"";
  const bool hasSpace = argument.find_first_of(L" \t") != std::wstring_view::npos;
  if (!hasSpace && argument.find(L'"') == std::wstring_view::npos) return std::wstring(argument);

  std::wstring result;
  if (hasSpace) result += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      // Backslashes are only special in front of a quote: double those, then escape it.
      if (c == L'"') result.append(backslashes + 1, L'\\');
      backslashes = 0;
    }
    result += c;
  }
  if (hasSpace) {
    result.append(backslashes, L'\\');  // so the closing quote is not escaped
    result += L'"';
  }
  return result;
}

std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments) {
  std::wstring line = quoteArgument(program);
  for (const std::wstring& argument : arguments) {
    line += L' ';
    line += quoteArgument(argument);
  }
  return line;
}

}  // namespace updater::internal
