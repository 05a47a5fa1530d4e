#include "file_ops.h"

#include <windows.h>

#include <cstdint>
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

// The identity of the file or folder at `path`; unknown when it cannot be opened.
FileIdentity fileIdentity(std::wstring_view path) {
  FileIdentity identity;
  const FileHandle file = openFile(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file.valid()) return identity;
  FileIdInformation information;
  if (GetFileInformationByHandleEx(file.get(), kFileIdInfo, &information, sizeof(information))) {
    identity.volume = information.volumeSerialNumber;
    identity.id[0] = information.id[0];
    identity.id[1] = information.id[1];
  }
  return identity;
}

}  // namespace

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
  return FileHandle(CreateFileW(systemPath(path).c_str(), access, share, nullptr, creation, flags, nullptr));
}

Error moveFile(std::wstring_view from, std::wstring_view to, bool writeThrough) {
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (writeThrough ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(systemPath(from).c_str(), systemPath(to).c_str(), flags)) {
    return renameError(from, to, GetLastError());
  }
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
    const DWORD writable = attributes & ~FILE_ATTRIBUTE_READONLY;
    SetFileAttributesW(target.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL);
    if (DeleteFileW(target.c_str())) return {};
    return fileError(L"remove", path, GetLastError());
  }
  return fileError(L"remove", path, deleteFileCode);
}

bool isFileOnAVolume(HANDLE file) {
  // A volume's own handle has no path on it but its root; a disk's has none at all.
  wchar_t name[4];
  const DWORD length = GetFinalPathNameByHandleW(file, name, 4, VOLUME_NAME_NONE);
  return length > 1;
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
    for (DWORD i = 0; i < read[0]; ++i) {
      if (chunks[0][i] != chunks[1][i]) return false;
    }
  }
  return false;
}

bool isExistingFile(std::wstring_view path) {
  const DWORD attributes = GetFileAttributesW(systemPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

FileLocation locate(std::wstring_view path) {
  FileLocation location;
  location.file = fileIdentity(path);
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
  const FileIdentity folderIdentity = fileIdentity(folder);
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
