// Reading and writing Windows command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::internal {

// Splits a command line into its arguments, the program name first. Spaces and tabs outside
// quotes separate arguments; a double quote toggles quoting; 2n backslashes before a quote
// give n backslashes, 2n+1 give n and a literal quote; inside quotes "" gives a literal quote
// and ends the quoting; other backslashes are literal.
std::vector<std::wstring> splitCommandLine(std::wstring_view commandLine);

// Reads the host's process identifier, which it passes as decimal text: leading white space,
// an optional sign, ASCII digits, then nothing but white space. No value when there are no
// digits, a line feed comes first, anything else follows the digits, or the number does not
// fit in 64 bits.
std::optional<std::int64_t> parseProcessId(std::wstring_view text);

// Writes one argument so that splitCommandLine reads it back unchanged.
std::wstring quoteArgument(std::wstring_view argument);

// The program name and its arguments, each quoted as needed, joined by single spaces.
std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments);

}  // namespace updater::internal
