#include "paths.h"

#include "text.h"

namespace updater::internal {

bool isPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

size_t volumeNameLength(std::wstring_view path) {
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'a' && path[0] <= L'z') || (path[0] >= L'A' && path[0] <= L'Z'))) {
    return 2;
  }
  // \\server\share: two separators, a server name, a separator and a share name.
  if (path.size() < 5 || !isPathSeparator(path[0]) || !isPathSeparator(path[1]) || isPathSeparator(path[2])) {
    return 0;
  }
  size_t i = 3;
  while (i < path.size() && !isPathSeparator(path[i])) ++i;
  if (i + 1 >= path.size() || isPathSeparator(path[i + 1])) return 0;
  ++i;
  while (i < path.size() && !isPathSeparator(path[i])) ++i;
  return i;
}

bool isAbsolutePath(std::wstring_view path) {
  const size_t volume = volumeNameLength(path);
  if (volume == 0) return false;
  if (volume > 2) return true;  // UNC
  return path.size() > 2 && isPathSeparator(path[2]);
}

std::wstring cleanPath(std::wstring_view path) {
  const size_t volumeLength = volumeNameLength(path);
  std::wstring result(path.substr(0, volumeLength));
  for (wchar_t& c : result) {
    if (c == L'/') c = L'\\';
  }
  const std::wstring_view rest = path.substr(volumeLength);
  const bool rooted = !rest.empty() && isPathSeparator(rest[0]);
  if (rooted) result += L'\\';
  const size_t start = result.size();  // the parts begin here
  size_t kept = start;                 // ".." that climb above a relative path's start are kept
  for (size_t begin = 0; begin <= rest.size();) {
    size_t end = begin;
    while (end < rest.size() && !isPathSeparator(rest[end])) ++end;
    const std::wstring_view part = rest.substr(begin, end - begin);
    begin = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (result.size() > kept) {  // drop the last part
        const size_t separator = result.find_last_of(L'\\');
        result.resize(separator == std::wstring::npos || separator < start ? start : separator);
        continue;
      }
      if (rooted) continue;  // nothing above a root
    }
    if (result.size() > start) result += L'\\';
    result += part;
    if (part == L"..") kept = result.size();
  }
  if (result.size() == start && !rooted) result += L'.';
  return result;
}

std::wstring folderOf(std::wstring_view path) {
  const size_t volume = volumeNameLength(path);
  size_t end = path.size();
  while (end > volume && !isPathSeparator(path[end - 1])) --end;
  std::wstring folder = cleanPath(path.substr(volume, end - volume));
  // A UNC share keeps its root: \\server\share\App.exe gives \\server\share\.
  if (folder == L"." && volume > 2) return std::wstring(path.substr(0, volume)) + L'\\';
  return cleanPath(std::wstring(path.substr(0, volume)) + folder);
}

std::wstring_view lastPartOf(std::wstring_view path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring joinPath(std::wstring_view folder, std::wstring_view name) {
  if (folder.empty()) return std::wstring(name);
  std::wstring result(folder);
  if (!isPathSeparator(result.back())) result += L'\\';
  result += name;
  return result;
}

std::wstring firstPartBelow(std::wstring_view folder, std::wstring_view path) {
  const std::wstring above = joinPath(folder, L"");  // with its separator
  if (path.size() <= above.size() || !equalIgnoringCase(path.substr(0, above.size()), above)) return {};
  path.remove_prefix(above.size());
  return std::wstring(path.substr(0, path.find_first_of(L"\\/")));
}

bool needsExtendedLengthPrefix(std::wstring_view path, size_t currentDirectoryUtf8Length, bool systemTakesLongPaths) {
  if (systemTakesLongPaths || path.substr(0, 4) == L"\\\\?\\") return false;
  size_t length = toUtf8(path).size();
  if (!isAbsolutePath(path)) length += currentDirectoryUtf8Length + 1;
  return length >= 248;
}

std::wstring withExtendedLengthPrefix(std::wstring_view fullPath) {
  if (fullPath.substr(0, 4) == L"\\\\?\\") return std::wstring(fullPath);
  if (volumeNameLength(fullPath) > 2) return L"\\\\?\\UNC" + std::wstring(fullPath.substr(1));
  return L"\\\\?\\" + std::wstring(fullPath);
}

bool namesADeviceRatherThanAFile(std::wstring_view path) {
  // \\.\ and \\?\ (with either slash after the first two) and the kernel's \??\ lead into the
  // device namespace, where a name can be a volume, a disk or a device as well as a file.
  const bool deviceNamespace =
      path.size() >= 4 && isPathSeparator(path[3]) &&
      ((isPathSeparator(path[0]) && isPathSeparator(path[1]) && (path[2] == L'.' || path[2] == L'?')) ||
       (path[0] == L'\\' && path[1] == L'?' && path[2] == L'?'));
  if (!deviceNamespace) return false;
  // Only a path on a drive (C:\...) or a share (UNC\server\...) names a file there.
  const std::wstring_view rest = path.substr(4);
  const bool onADrive = volumeNameLength(rest) == 2 && rest.size() > 3 && isPathSeparator(rest[2]);
  const bool onAShare = rest.size() > 4 && equalIgnoringCase(rest.substr(0, 3), L"UNC") && isPathSeparator(rest[3]);
  return !onADrive && !onAShare;
}

}  // namespace updater::internal
