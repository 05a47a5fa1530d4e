// Text helpers: the updater works in UTF-16 and speaks UTF-8 only at its edges.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

std::string toUtf8(std::wstring_view text);
std::wstring fromUtf8(std::string_view text);

// Decimal text of a signed 64-bit integer.
std::wstring decimal(std::int64_t value);

// Fills a message pattern: each %s, %d or %v takes the next value, in order.
// Values are already text, so the pattern's letter only documents the value's kind.
std::wstring fillMessage(std::wstring_view pattern, std::initializer_list<std::wstring_view> values);

// Ordinal comparison ignoring case, as Windows compares file and variable names.
bool equalIgnoringCase(std::wstring_view a, std::wstring_view b);
