// Text helpers: the updater works in UTF-16 and speaks UTF-8 only at its edges.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace updater::internal {

std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Decimal text of a signed 64-bit integer.
std::wstring decimal(std::int64_t value);

// Fills a message pattern: each %s, %d or %v takes the next value, in order.
// Values are already text, so the pattern's letter only documents the value's kind.
std::wstring fillMessage(std::wstring_view pattern, std::initializer_list<std::wstring_view> values);

// Ordinal comparison ignoring case, as Windows compares file and variable names.
bool equalIgnoringCase(std::wstring_view a, std::wstring_view b);

// The text in upper case, by the invariant locale: one form for every case of a file name.
std::wstring upperCase(std::wstring_view text);

// FNV-1a of the text's UTF-16 units: a long name made short enough for an object or file name.
std::uint64_t textHash(std::wstring_view text);

// Appends the value as 16 lower-case hexadecimal digits.
void appendHex(std::wstring& text, std::uint64_t value);

}  // namespace updater::internal
