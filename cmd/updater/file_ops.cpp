#include "file_ops.h"

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "handles.h"
#include "paths.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring currentDirectory() {
  std::wstring directory(MAX_PATH, L'\0');
  DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
  if (length > directory.size()) {
    directory.resize(length);
    length = GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
  }
  directory.resize(length < directory.size() ? length : 0);
  return directory;
}

// FILE_ID_INFO, which the headers declare only for Windows 8 and later. Older systems fail the
// query: their files have no known id, and are told apart by their names.
struct FileIdInformation {
  ULONGLONG volumeSerialNumber;
  std::uint64_t id[2];
};
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

// FILE_DISPOSITION_INFO_EX and its flags, which the headers declare only for Windows 10.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionIgnoreReadOnlyAttribute = 0x10;

// Marks the open file to be deleted when its last handle closes.
bool setDeleteDisposition(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

}  // namespace

FileIdentity identityOf(HANDLE file) {
  FileIdentity identity;
  FileIdInformation information;
  BY_HANDLE_FILE_INFORMATION older;
  if (GetFileInformationByHandleEx(file, kFileIdInfo, &information, sizeof(information))) {
    identity.volume = information.volumeSerialNumber;
    identity.id[0] = information.id[0];
    identity.id[1] = information.id[1];
  } else if (GetFileInformationByHandle(file, &older)) {  // Windows 7: a 64-bit index
    identity.volume = older.dwVolumeSerialNumber;
    identity.id[0] = (static_cast<std::uint64_t>(older.nFileIndexHigh) << 32) | older.nFileIndexLow;
  }
  return identity;
}

FileIdentity identityAt(std::wstring_view path) {
  const FileHandle file = openFile(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  return file.valid() ? identityOf(file.get()) : FileIdentity();
}

bool makeReadOnly(HANDLE file) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) return false;
  basic.CreationTime = basic.LastAccessTime = basic.LastWriteTime = basic.ChangeTime = LARGE_INTEGER{};  // as they are
  basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
}

bool systemTakesLongPaths(RtlAreLongPathsEnabledFunction rtlAreLongPathsEnabled) {
  return rtlAreLongPathsEnabled != nullptr && rtlAreLongPathsEnabled() != FALSE;
}

std::wstring systemPath(std::wstring_view path) {
  static const bool takesLongPaths = systemTakesLongPaths(reinterpret_cast<RtlAreLongPathsEnabledFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlAreLongPathsEnabled"))));
  if (path.empty()) return {};
  const size_t currentDirectoryLength = isAbsolutePath(path) ? 0 : toUtf8(currentDirectory()).size();
  if (!needsExtendedLengthPrefix(path, currentDirectoryLength, takesLongPaths)) return std::wstring(path);
  return withExtendedLengthPrefix(fullPath(path));
}

FileHandle openFile(std::wstring_view path, DWORD access, DWORD share, DWORD creation, DWORD flags) {
  // Every path the updater opens comes from its caller. Where a planted link leads one to a named
  // pipe, the pipe's server may learn who the updater is, but may not act as it.
  flags |= SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  return FileHandle(CreateFileW(systemPath(path).c_str(), access, share, nullptr, creation, flags, nullptr));
}

Error moveFile(std::wstring_view from, std::wstring_view to, bool writeThrough) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), flags)) {
    return renameError(from, to, GetLastError());
  }
  return {};
}

Error renameOpenFile(HANDLE file, std::wstring_view from, std::wstring_view to) {
  const std::wstring destination = systemPath(to);
  // FILE_RENAME_INFO ends in the name: one buffer holds both, aligned for the structure.
  std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFO) + destination.size() * sizeof(wchar_t) + 7) / 8);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(destination.size() * sizeof(wchar_t));
  destination.copy(rename->FileName, destination.size());
  rename->FileName[destination.size()] = L'\0';
  if (!SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size() * 8))) {
    return renameError(from, to, GetLastError());
  }
  // As a write-through move would: the file system commits the rename with the file's own metadata.
  FlushFileBuffers(file);
  return {};
}

Error removeOpenFile(HANDLE file, std::wstring_view path) {
  if (setDeleteDisposition(file)) return {};
  const DWORD code = GetLastError();
  // A read-only file. Its attribute belongs to the file, which other names may share: where the
  // system can, the name goes and the attribute stays.
  DWORD ignoringReadOnly = kDispositionDelete | kDispositionIgnoreReadOnlyAttribute;
  if (SetFileInformationByHandle(file, kFileDispositionInfoEx, &ignoringReadOnly, sizeof(ignoringReadOnly))) return {};
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic))) return fileError(L"remove", path, GetLastError());
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) return fileError(L"remove", path, code);
  basic.CreationTime = basic.LastAccessTime = basic.LastWriteTime = basic.ChangeTime = LARGE_INTEGER{};  // as they are
  // Elsewhere the attribute is cleared for the deletion and set again for the other names.
  const DWORD attributes = basic.FileAttributes;
  basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY ? attributes & ~FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  const bool removed = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)) && setDeleteDisposition(file);
  const DWORD removeCode = GetLastError();
  basic.FileAttributes = attributes;
  SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
  return removed ? Error() : fileError(L"remove", path, removeCode);
}

Error removeIfSameFile(std::wstring_view path, const FileIdentity& identity) {
  // A link as the last part of the path is not followed: the file read was not the link.
  const FileHandle file = openFile(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return fileError(L"remove", path, GetLastError());
  if (!identity.known() || !(identityOf(file.get()) == identity)) return fileError(L"remove", path, ERROR_FILE_NOT_FOUND);
  return removeOpenFile(file.get(), path);
}

Error mapFile(HANDLE file, std::wstring_view path, FileView& view) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return fileError(L"read", path, GetLastError());
  view.reset();
  if (size.QuadPart == 0) return {};  // nothing to map, and the system refuses to map nothing
  if (static_cast<unsigned long long>(size.QuadPart) > SIZE_MAX) return fileError(L"read", path, ERROR_FILE_TOO_LARGE);
  const FileMappingHandle mapping(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
  const void* start = mapping.valid() ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (start == nullptr) return fileError(L"read", path, GetLastError());
  view = FileView(start, static_cast<size_t>(size.QuadPart));  // the view keeps the mapping alive
  return {};
}

bool isFreeToReplace(std::wstring_view path) {
  return openFile(path, GENERIC_WRITE | DELETE, kShareAll).valid();
}

bool linkFile(std::wstring_view existing, std::wstring_view link) {
  return CreateHardLinkW(systemPath(link).c_str(), systemPath(existing).c_str(), nullptr);
}

Error removePath(std::wstring_view path) {
  const std::wstring target = systemPath(path);
  if (DeleteFileW(target.c_str())) return {};
  const DWORD deleteFileCode = GetLastError();
  if (RemoveDirectoryW(target.c_str())) return {};
  const DWORD removeFolderCode = GetLastError();
  if (deleteFileCode == removeFolderCode) return fileError(L"remove", path, deleteFileCode);

  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fileError(L"remove", path, GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fileError(L"remove", path, removeFolderCode);
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    // Opened as the name it is: a link there is removed, never the file it leads to.
    const FileHandle file = openFile(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file.valid()) return fileError(L"remove", path, GetLastError());
    return removeOpenFile(file.get(), path);
  }
  return fileError(L"remove", path, deleteFileCode);
}

bool isFileOnAVolume(HANDLE file) {
  // A volume's own handle has no path on it but its root; a disk's has none at all.
  // Windows gives the size a longer name needs; Wine 8 fails with ERROR_MORE_DATA for a name of
  // more than about 268 characters, whatever the buffer. Either way the file has a name.
  wchar_t name[4];
  const DWORD length = GetFinalPathNameByHandleW(file, name, 4, VOLUME_NAME_NONE);
  return length > 1 || (length == 0 && GetLastError() == ERROR_MORE_DATA);
}

bool sameContent(std::wstring_view a, std::wstring_view b) {
  constexpr DWORD kChunk = 65536;
  static char chunks[2][kChunk];  // rarely needed: kept off the stack and out of the file
  const FileHandle first = openFile(a, GENERIC_READ, kShareAll);
  const FileHandle second = openFile(b, GENERIC_READ, kShareAll);
  DWORD read[2];
  while (first.valid() && second.valid() && ReadFile(first.get(), chunks[0], kChunk, &read[0], nullptr) &&
         ReadFile(second.get(), chunks[1], kChunk, &read[1], nullptr) && read[0] == read[1]) {
    if (read[0] == 0) return true;
    if (std::memcmp(chunks[0], chunks[1], read[0]) != 0) return false;
  }
  return false;
}

bool isExistingFile(std::wstring_view path) {
  const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isExistingFolder(std::wstring_view path) {
  const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FileLocation locate(std::wstring_view path) {
  FileLocation location;
  location.file = identityAt(path);
  const std::wstring full = fullPath(path);
  const size_t separator = full.find_last_of(L"\\/");
  std::wstring folder = full.substr(0, separator == std::wstring::npos ? 0 : separator);
  std::wstring name = full.substr(separator + 1);  // all of it when there is no separator
  // An existing file's short name (MYAPPL~1.EXE) stands for its long name. Only the name is
  // looked up, and only a name that can be a short one of another: the system makes those
  // with a tilde. The folder is known by its identity.
  WIN32_FIND_DATAW found;
  const HANDLE search =
      name.find(L'~') != std::wstring::npos ? FindFirstFileW(systemPath(full).c_str(), &found) : INVALID_HANDLE_VALUE;
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    name = found.cFileName;
  }
  // A drive's root folder is named with its separator: "C:" alone is a current directory.
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';

  std::wstring& key = location.key;
  const FileIdentity folderIdentity = identityAt(folder);
  if (folderIdentity.known()) {
    appendHex(key, folderIdentity.volume);
    appendHex(key, folderIdentity.id[0]);
    appendHex(key, folderIdentity.id[1]);
    appendHex(key, textHash(upperCase(name)));
  } else {
    appendHex(key, textHash(upperCase(full)));
  }
  return location;
}

}  // namespace updater::internal
