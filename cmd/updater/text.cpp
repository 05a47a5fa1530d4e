/*
 * Converts and compares UTF-16 text and builds strings from numbers and message patterns. The
 * functions share no state and do not call one another, so they can be used in any order;
 * appendHex extends the caller's string, while the others leave their input alone.
 */
#include "text.h"

#include <windows.h>

namespace updater::internal {

std::string toUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  // The first call only measures. The length is passed explicitly, so no terminating null is
  // counted or written.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), size, nullptr, nullptr);
  return result;
}

std::wstring decimal(std::int64_t value) {
  // Work on the magnitude as unsigned so the most negative value needs no special case.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // The largest magnitude, 9223372036854775808, has 19 digits; the sign is not stored here.
  wchar_t digits[20];
  size_t count = 0;
  // The digits come out lowest first and are read back in reverse below. The body runs at least
  // once, so 0 gives "0".
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  std::wstring result = value < 0 ? L"-" : L"";
  while (count > 0) result += digits[--count];
  return result;
}

std::wstring fillMessage(std::wstring_view pattern, std::initializer_list<std::wstring_view> values) {
  std::wstring result;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool placeholder = pattern[i] == L'%' && i + 1 < pattern.size() &&
                             (pattern[i + 1] == L's' || pattern[i + 1] == L'd' || pattern[i + 1] == L'v');
    // Once the values run out, a placeholder is copied as it stands. An inserted value is not
    // scanned again, so a "%s" inside a path stays text.
    if (placeholder && next != values.end()) {
      result += *next++;
      ++i;
    } else {
      result += pattern[i];
    }
  }
  return result;
}

std::wstring upperCase(std::wstring_view text) {
  std::wstring upper(text);
  if (!upper.empty()) {
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()), upper.data(),
                  static_cast<int>(upper.size()), nullptr, nullptr, 0);
  }
  return upper;
}

std::uint64_t textHash(std::wstring_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // The product wraps modulo 2^64, as the hash expects.
  for (wchar_t c : text) hash = (hash ^ static_cast<std::uint16_t>(c)) * 1099511628211ull;
  return hash;
}

void appendHex(std::wstring& text, std::uint64_t value) {
  // Starts at the highest four bits and skips no zeros: 0x1f becomes fourteen zeros, then "1f".
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    text += static_cast<wchar_t>(digit < 10 ? L'0' + digit : L'a' + digit - 10);
  }
}

bool equalIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace updater::internal
