// Folders and what they hold, reached through handles that never follow a link. What an update
// lists, reads and removes is what the system reaches under the very name meant: a link, a short
// name or a trailing dot can make two texts one folder, and a link can make a name lead anywhere.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_ops.h"
#include "handles.h"

namespace updater::internal {

// What a name leads to.
enum class EntryKind {
  Missing,    // nothing that can be opened
  File,       // a plain file, under exactly that name
  Folder,     // a plain folder, under exactly that name
  Link,       // a link (a junction, a symbolic link) under that name: the link itself, never followed
  Elsewhere,  // what the system reaches at another place: a link it follows, a short name, a trailing dot
};

struct Entry {
  std::wstring path;  // relative to the folder listed
  EntryKind kind = EntryKind::Missing;
  FileIdentity identity;
  std::uint64_t size = 0;
  std::uint64_t written = 0;  // its last write, as a FILETIME count
};

// What `file` is, opened at `expected` (a final path): under exactly that name, or elsewhere.
Entry entryOf(const FileHandle& file, std::wstring_view expected);

// `path` itself, with `access`, a folder too: a link there is opened as the link, where the system
// can (Wine follows a link to a file; finalPathOf tells).
FileHandle openEntry(std::wstring_view path, DWORD access);

// `path` opened with `access` and `share` where it is a plain file under exactly that name; invalid
// otherwise (missing, a folder, a link, or another name of a file elsewhere). `entry`, where
// given, receives what the file is (Missing where it is not opened).
FileHandle openPlainFile(std::wstring_view path, DWORD access, DWORD share, Entry* entry = nullptr);

// The system's own spelling of the place `file` is open on (\\?\C:\...), every link, short name
// and drive mapping resolved; "" when the system cannot say.
std::wstring finalPathOf(HANDLE file);

// Where the system reaches `path`, following every link, in its own spelling (as finalPathOf);
// the full path where it cannot be opened.
std::wstring reachedPathOf(std::wstring_view path);

// What `path` leads to, judged against its own name in its folder.
Entry inspect(std::wstring_view path);

// What the plain folder `path` holds at any depth, a folder before what is in it, read through
// handles; `folder` receives the folder's identity. A folder listed is never a link.
Error listTree(std::wstring_view path, std::vector<Entry>& entries, FileIdentity& folder);

// The same from the folders' listings alone, one read of each folder and no entry opened: an
// entry's identity is its folder's volume and the 64-bit number the listing gives (the one a
// handle gives on NTFS and under Wine; where a file system numbers files past 64 bits, the two
// differ), its size and last write as listed. A link shows as one where the system lists it so
// (Wine lists a link to a file as the file it leads to, of that file's identity). For checks
// that compare what they find with what they know: far quicker than listTree.
Error listTreeAsListed(std::wstring_view path, std::vector<Entry>& entries, FileIdentity& folder);

// Removes the plain folder `path` (where it is still `folder`, when given) and what it holds,
// deepest first, each entry only while its name still leads to the very entry listed, and a link
// as the link; with `only`, only the files of those identities. What the system reaches elsewhere
// stays, and so does what holds it. The entry `last` (a relative path) goes after the others.
// Everything is tried; the first failure is returned.
Error removeTree(std::wstring_view path, const FileIdentity* folder, std::wstring_view last = {},
                 const std::vector<FileIdentity>* only = nullptr);

// The names of what the folder `path` holds, read through its handle.
Error listNames(std::wstring_view path, std::vector<std::wstring>& names);

}  // namespace updater::internal
