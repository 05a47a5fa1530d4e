// Reading UTF-8, which the kit and the tests do and updater.exe never does: a file of its own,
// so that the program does not import what only this needs.
#include <windows.h>

#include "text.h"

namespace updater::internal {

std::wstring fromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int length = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring result(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), size);
  return result;
}

}  // namespace updater::internal
