// Lexical handling of Windows paths: nothing here touches the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater::internal {

// What an update writes beside its target: the staged copy of the new version, and the backup of
// the old one (the target's path with these appended).
inline constexpr wchar_t kStagingSuffix[] = L".partial";
inline constexpr wchar_t kBackupSuffix[] = L".bak";

bool isPathSeparator(wchar_t c);

// Length of the leading volume: "C:" or "\\server\share" (0 when there is none).
size_t volumeNameLength(std::wstring_view path);

// A drive letter with a separator, or a UNC path.
bool isAbsolutePath(std::wstring_view path);

// Forward slashes become backslashes, repeated separators collapse, "." and ".." parts are
// resolved and a trailing separator is dropped except at a root. The volume is kept.
std::wstring cleanPath(std::wstring_view path);

// The folder part of a path, cleaned: C:\Apps\App.exe gives C:\Apps, and a bare name ".".
std::wstring folderOf(std::wstring_view path);

// The last part of a path: C:\Apps\App.exe gives App.exe.
std::wstring_view lastPartOf(std::wstring_view path);

// `folder` and `name` joined by one backslash; just `name` when `folder` is empty.
std::wstring joinPath(std::wstring_view folder, std::wstring_view name);

// The first part of `path` below `folder` (both full paths), compared ignoring case: "B" for
// C:\A\B\C below C:\A; "" where `path` is not below `folder`.
std::wstring firstPartBelow(std::wstring_view folder, std::wstring_view path);

// Where the system does not take long paths as they are, paths of 248 UTF-8 bytes or more
// need the extended-length prefix. A relative path counts the current directory's length
// plus one as well.
bool needsExtendedLengthPrefix(std::wstring_view path, size_t currentDirectoryUtf8Length, bool systemTakesLongPaths);

// True for a path in the device namespace (\\.\, \\?\, \??\) that names no file on a drive
// or a share: a volume (\\.\C:), a whole disk (\\.\PhysicalDrive0), a device, or a kernel
// object path (\\?\GLOBALROOT\...). Reading one would read raw sectors or wait on a device.
bool namesADeviceRatherThanAFile(std::wstring_view path);

// Gives a full path the extended-length prefix: \\?\C:\... or \\?\UNC\server\share\...
std::wstring withExtendedLengthPrefix(std::wstring_view fullPath);

}  // namespace updater::internal
