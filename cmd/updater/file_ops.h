// File operations on the paths the updater was given. Error texts show each path as the
// caller passed it; the system may be handed a longer form of it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "handles.h"

namespace updater::internal {

// A file's identity: its volume's serial number and its 128-bit id within the volume. Unknown
// where the file cannot be opened or its file system reports no id.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t id[2] = {};
  bool known() const { return id[0] != 0 || id[1] != 0; }
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && id[0] == other.id[0] && id[1] == other.id[1];
  }
};

// The form of a path to hand to the system: the path as it is where the system takes long
// paths, otherwise a long one made full and given the extended-length prefix.
std::wstring systemPath(std::wstring_view path);

// ntdll's RtlAreLongPathsEnabled, where ntdll has it.
using RtlAreLongPathsEnabledFunction = BOOLEAN(NTAPI*)();

// Whether the system takes long paths as they are. Only ntdll can say: the manifest's
// longPathAware counts only where the machine's LongPathsEnabled policy is on, and it is off
// by default; a system without the function does not take them.
bool systemTakesLongPaths(RtlAreLongPathsEnabledFunction rtlAreLongPathsEnabled);

// CreateFileW on the system's form of `path`.
FileHandle openFile(std::wstring_view path, DWORD access, DWORD share, DWORD creation = OPEN_EXISTING, DWORD flags = 0);

// Moves a file, replacing what is at the destination; never copies across volumes. With
// `writeThrough`, the move is on the disk when this returns.
Error moveFile(std::wstring_view from, std::wstring_view to, bool writeThrough = false);

// Renames the open file `file` (opened with DELETE access) from `from` to `to`, replacing what is
// at the destination, and has the rename on the disk when this returns. The file renamed is the
// one the handle is open on, whatever its name now leads to.
Error renameOpenFile(HANDLE file, std::wstring_view from, std::wstring_view to);

// Deletes the file or empty folder `file` is open on (with DELETE, FILE_READ_ATTRIBUTES and
// FILE_WRITE_ATTRIBUTES access) once the handle closes; `path` names it in the error. A read-only
// file is deleted too, and its other names keep the attribute they share: where the system cannot
// delete a read-only name as it is, the attribute is cleared for the deletion and set again.
Error removeOpenFile(HANDLE file, std::wstring_view path);

// Deletes the file at `path` only if it is still the file `identity` names; a link as the path's
// last part is not followed.
Error removeIfSameFile(std::wstring_view path, const FileIdentity& identity);

// Maps the whole file `file` is open on (with read access) for reading; `path` names it in the
// error. An empty file gives an empty view.
Error mapFile(HANDLE file, std::wstring_view path, FileView& view);

// True when the file could be written and deleted now: no program runs from it, and nobody
// holds it open against that. A program's image can still be renamed.
bool isFreeToReplace(std::wstring_view path);

// Gives the file at `existing` a second name, `link`, on the same volume. False where that
// cannot be done (a volume without hard links, a name already taken).
bool linkFile(std::wstring_view existing, std::wstring_view link);

// Deletes a file or an empty folder. A read-only file is deleted as removeOpenFile deletes it.
Error removePath(std::wstring_view path);

// True when the open handle is a file or folder with a name on its volume, not a whole volume
// or disk, which some names (a link, a device path) lead to.
bool isFileOnAVolume(HANDLE file);

// True when both files can be read and hold the same bytes.
bool sameContent(std::wstring_view a, std::wstring_view b);

// True when the path names an existing file that is not a folder.
bool isExistingFile(std::wstring_view path);

// True when the path names an existing folder.
bool isExistingFolder(std::wstring_view path);


// The identity of the file `file` is open on; unknown where the system reports none.
FileIdentity identityOf(HANDLE file);

// The identity of what `path` leads to; unknown where it cannot be opened.
FileIdentity identityAt(std::wstring_view path);

// Sets the read-only attribute of the file `file` is open on (with read and write attributes
// access), which every name of the file shares.
bool makeReadOnly(HANDLE file);

// What a path leads to under every name of it (another drive letter, a link or a short name of
// its folder, another case, a hard link): the identity of the file where one is there, and a
// key made of its folder's identity and its own name, which stands for the place whether or not
// a file is there yet (made from the full path where the folder cannot be opened). The key is
// hashed, so that it fits in a kernel object's name.
struct FileLocation {
  FileIdentity file;
  std::wstring key;
};
FileLocation locate(std::wstring_view path);

// True when both lead to the same file: the same existing file (a hard link too), or the same
// place.
inline bool isSameLocation(const FileLocation& a, const FileLocation& b) {
  return (a.file.known() && a.file == b.file) || a.key == b.key;
}

}  // namespace updater::internal
