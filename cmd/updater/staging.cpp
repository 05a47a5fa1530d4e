#include "staging.h"

#include "paths.h"
#include "sha256.h"
#include "system_facts.h"

namespace updater::internal {

namespace {

constexpr DWORD kCopyChunkSize = 32768;

// A hold refuses a move for this long in all before the move fails, with pauses between tries.
constexpr DWORD kHeldRetryMilliseconds = 5000;
constexpr DWORD kHeldRetryPauseMilliseconds = 50;

bool isHeldUp(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

Error copyContent(HANDLE from, std::wstring_view source, HANDLE to, std::wstring_view destination, Sha256* hash,
                  std::string& digest) {
  static char chunk[kCopyChunkSize];  // one copy at a time
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return fileError(L"read", source, GetLastError());
  if (hash != nullptr && hash->start()) return fileError(L"load", L"bcrypt.dll", ERROR_NOT_SUPPORTED);
  while (true) {
    DWORD read = 0;
    if (!ReadFile(from, chunk, kCopyChunkSize, &read, nullptr)) return fileError(L"read", source, GetLastError());
    if (read == 0) break;
    if (hash != nullptr && hash->add(chunk, read)) return fileError(L"load", L"bcrypt.dll", ERROR_NOT_SUPPORTED);
    for (DWORD done = 0; done < read;) {
      DWORD written = 0;
      if (!WriteFile(to, chunk + done, read - done, &written, nullptr)) {
        return fileError(L"write", destination, GetLastError());
      }
      done += written;
    }
  }
  // The copy is moved into place next: it must be on the disk by then, or a power loss could
  // leave an empty or partial file there.
  if (!FlushFileBuffers(to)) return fileError(L"write", destination, GetLastError());
  if (hash != nullptr && hash->finish(digest)) return fileError(L"load", L"bcrypt.dll", ERROR_NOT_SUPPORTED);
  return {};
}

}  // namespace

UpdatePlaces updatePlaces(std::wstring_view newVersion, std::wstring_view target) {
  UpdatePlaces places;
  places.target = target;
  places.targetFull = fullPath(target);
  places.root = folderOf(places.targetFull);
  places.staging = places.target + kStagingSuffix;
  places.backup = places.target + kBackupSuffix;
  places.newExe = newVersion;
  // A folder as the new version holds its executable under the target's name beside its version folder.
  if (isExistingFolder(newVersion)) {
    places.newRoot = newVersion;
    places.newExe = joinPath(newVersion, lastPartOf(places.targetFull));
  }
  return places;
}

bool pausedForHold(const Error& error, DWORD& waited) {
  if (!error || !isHeldUp(error.code()) || waited >= kHeldRetryMilliseconds) return false;
  Sleep(kHeldRetryPauseMilliseconds);
  waited += kHeldRetryPauseMilliseconds;
  return true;
}

Error moveHeldFile(std::wstring_view from, std::wstring_view to, bool writeThrough) {
  Error error;
  DWORD waited = 0;
  do {
    error = moveFile(from, to, writeThrough);
  } while (pausedForHold(error, waited));
  return error;
}

Error renameHeldFile(HANDLE file, std::wstring_view from, std::wstring_view to) {
  Error error;
  DWORD waited = 0;
  do {
    error = renameOpenFile(file, from, to);
  } while (pausedForHold(error, waited));
  return error;
}

Error openHeldFile(std::wstring_view path, DWORD access, DWORD share, DWORD flags, FileHandle& file) {
  Error error;
  DWORD waited = 0;
  do {
    file = openFile(path, access, share, OPEN_EXISTING, flags);
    error = file.valid() ? Error() : fileError(L"open", path, GetLastError());
  } while (pausedForHold(error, waited));
  return error;
}

Error readHeldFile(std::wstring_view path, FileHandle& file, FileView& view) {
  Error error = openHeldFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, file);
  return error ? error : mapFile(file.get(), path, view);
}

Error copyFile(std::wstring_view source, std::wstring_view destination, StagedCopy& copy, Sha256* hash) {
  // A volume, a disk or a device is no download: reading one reads raw sectors or waits for ever.
  if (namesADeviceRatherThanAFile(source)) return fileError(L"open", source, ERROR_NOT_SUPPORTED);
  // Backup semantics let a folder open too; reading it then fails with a clear error. A browser
  // finishing the download or a scanner may hold it for a moment.
  FileHandle from;
  if (Error openError =
          openHeldFile(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS, from)) {
    return openError;
  }
  // A link can lead an ordinary name to a volume or a disk: only a file with a name on a volume is read.
  if (GetFileType(from.get()) != FILE_TYPE_DISK || !isFileOnAVolume(from.get())) {
    return fileError(L"open", source, ERROR_NOT_SUPPORTED);
  }
  return copyOpenFile(from.get(), source, destination, copy, hash);
}

Error copyOpenFile(HANDLE from, std::wstring_view source, std::wstring_view destination, StagedCopy& copy,
                   Sha256* hash) {
  // The copy is always a file of its own: writing into whatever is at the destination could
  // write into another file that a hard link planted there names. A removal that fails shows
  // as the creation's error.
  (void)removePath(destination);
  FileHandle to =
      openFile(destination, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!to.valid()) return fileError(L"open", destination, GetLastError());
  if (Error error = copyContent(from, source, to.get(), destination, hash, copy.sha256)) {
    (void)removeOpenFile(to.get(), destination);  // a copy cut short is nobody's version
    return error;
  }
  LARGE_INTEGER size = {};
  GetFileSizeEx(to.get(), &size);
  copy.size = static_cast<std::uint64_t>(size.QuadPart);
  copy.file = std::move(to);
  copy.source = identityOf(from);
  return {};
}

}  // namespace updater::internal
