// Writing the new version beside the target: the staged copy of a file, and the moves and opens
// that wait out a program holding a file for a moment (a scanner, a crash reporter, a process
// that is still ending).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "file_ops.h"
#include "handles.h"

namespace updater::internal {

// Where an update works: its target, and what it writes beside it.
struct UpdatePlaces {
  std::wstring target;      // <root>\App.exe, as given
  std::wstring targetFull;  // the new version is started by this path: the very file replaced
  std::wstring root;        // the target's folder
  std::wstring staging;     // the staged copy of the new executable, beside the target
  std::wstring backup;      // the old version while the new one is on probation
  std::wstring newRoot;     // where the new version is a folder: its executable beside its version folder; "" otherwise
  std::wstring newExe;      // the new executable: the file given, or the one under the target's name in the new root
};

// The places of an update of `target` to `newVersion`, a file or a folder.
UpdatePlaces updatePlaces(std::wstring_view newVersion, std::wstring_view target);

// True, after a pause, while `error` says that something holds a file and there is time left to
// try again (5 seconds in all); `waited` counts the pauses so far.
bool pausedForHold(const Error& error, DWORD& waited);

// moveFile, renameOpenFile and openFile, tried again while something holds the file.
Error moveHeldFile(std::wstring_view from, std::wstring_view to, bool writeThrough = false);
Error renameHeldFile(HANDLE file, std::wstring_view from, std::wstring_view to);
Error openHeldFile(std::wstring_view path, DWORD access, DWORD share, DWORD flags, FileHandle& file);

// Opens a file for reading, whoever else has it open, and maps it whole, waiting out a hold (a
// program that lets nobody read it for a moment) as openHeldFile does.
Error readHeldFile(std::wstring_view path, FileHandle& file, FileView& view);

class Sha256;

// The staged copy of a file: the new file, held open from its creation until it is renamed into
// place or deleted (read, write and delete access; others may only read it), the identity of the
// file it was read from, and what it holds.
struct StagedCopy {
  FileHandle file;
  FileIdentity source;
  std::string sha256;  // where the copy was hashed
  std::uint64_t size = 0;
};

// Copies the content of `source`, which must be a disk file, into a new file at `destination`
// (whatever was there is removed first), and flushes it to the disk. Only the content is copied:
// no time stamps, attributes or security of the source. A copy that fails is deleted. With
// `hash`, the copy's SHA-256 is made of the bytes as they are written.
Error copyFile(std::wstring_view source, std::wstring_view destination, StagedCopy& copy, Sha256* hash = nullptr);

// The same from the file `from` is open on (at `source`, for the errors), from its start.
Error copyOpenFile(HANDLE from, std::wstring_view source, std::wstring_view destination, StagedCopy& copy,
                   Sha256* hash = nullptr);

}  // namespace updater::internal
