#include "folders.h"

#include "paths.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The final path that `path`, a name in a folder, must have: its folder's own spelling and its name.
std::wstring expectedFinalPath(std::wstring_view path) {
  const FileHandle folder = openFile(folderOf(path), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  return folder.valid() ? joinPath(finalPathOf(folder.get()), lastPartOf(path)) : std::wstring();
}

// What a folder's listing says of a name in it.
struct Listed {
  std::wstring name;
  std::uint64_t id = 0;  // the 64-bit file number, as the listing has it
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  DWORD attributes = 0;
};

// The listing of the folder at `final` (its final path; `path` as the caller named it).
Error listingOf(std::wstring_view final, std::wstring_view path, std::vector<Listed>& listed) {
  const FileHandle folder = openEntry(final, FILE_LIST_DIRECTORY | SYNCHRONIZE);
  if (!folder.valid()) return fileError(L"read", path, GetLastError());
  alignas(8) static unsigned char buffer[16384];  // the names are taken out before the next folder is read
  while (GetFileInformationByHandleEx(folder.get(), FileIdBothDirectoryInfo, buffer, sizeof(buffer))) {
    for (size_t at = 0;;) {
      const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::wstring_view name(found->FileName, found->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        listed.push_back({std::wstring(name), static_cast<std::uint64_t>(found->FileId.QuadPart),
                          static_cast<std::uint64_t>(found->EndOfFile.QuadPart),
                          static_cast<std::uint64_t>(found->LastWriteTime.QuadPart), found->FileAttributes});
      }
      if (found->NextEntryOffset == 0) break;
      at += found->NextEntryOffset;
    }
  }
  const DWORD code = GetLastError();
  return code == ERROR_NO_MORE_FILES ? Error() : fileError(L"read", path, code);
}

Error namesIn(std::wstring_view final, std::wstring_view path, std::vector<std::wstring>& names) {
  std::vector<Listed> listed;
  const Error error = listingOf(final, path, listed);
  for (Listed& each : listed) names.push_back(std::move(each.name));
  return error;
}

// What the folder at `final` holds below `relative`, as its listings say it, on `volume`: no
// folder below a plain folder is on another volume (a mount point is a link).
Error listedBelow(const std::wstring& final, std::wstring_view path, const std::wstring& relative,
                  std::uint64_t volume, std::vector<Entry>& entries) {
  std::vector<Listed> listed;
  if (Error error = listingOf(final, joinPath(path, relative), listed)) return error;
  for (const Listed& each : listed) {
    Entry entry;
    entry.path = joinPath(relative, each.name);
    entry.identity = {volume, {each.id, 0}};
    entry.size = each.size;
    entry.written = each.written;
    entry.kind = (each.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? EntryKind::Link
                 : (each.attributes & FILE_ATTRIBUTE_DIRECTORY)   ? EntryKind::Folder
                                                                  : EntryKind::File;
    entries.push_back(entry);
    if (entry.kind != EntryKind::Folder) continue;
    if (Error error = listedBelow(final + L'\\' + each.name, path, entry.path, volume, entries)) return error;
  }
  return {};
}

// Lists what the folder at `final` (its final path; `path` as the caller named it) holds below
// `relative`.
Error listBelow(const std::wstring& final, std::wstring_view path, const std::wstring& relative,
                std::vector<Entry>& entries) {
  std::vector<std::wstring> names;
  if (Error error = namesIn(final, joinPath(path, relative), names)) return error;
  for (const std::wstring& name : names) {
    const std::wstring at = final + L'\\' + name;
    Entry entry = entryOf(openEntry(at, FILE_READ_ATTRIBUTES), at);
    entry.path = joinPath(relative, name);
    entries.push_back(entry);
    if (entry.kind != EntryKind::Folder) continue;
    if (Error error = listBelow(at, path, entries.back().path, entries)) return error;
  }
  return {};
}

// The final path of `path` where it is a plain folder under that name, and its identity; "" with
// the reason otherwise.
std::wstring finalFolderPath(std::wstring_view path, FileIdentity& identity, DWORD& code) {
  const std::wstring expected = expectedFinalPath(path);
  const FileHandle folder = openEntry(path, FILE_READ_ATTRIBUTES);
  code = folder.valid() ? ERROR_NOT_SUPPORTED : GetLastError();  // a link or an alias is not the folder
  const Entry entry = entryOf(folder, expected);
  identity = entry.identity;
  return entry.kind == EntryKind::Folder ? expected : std::wstring();
}

}  // namespace

Entry entryOf(const FileHandle& file, std::wstring_view expected) {
  Entry entry;
  // The volume's serial number is the costly part of an identity (under Wine above all): asked once.
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!file.valid() || !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)) ||
      !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard))) {
    return entry;
  }
  entry.identity = identityOf(file.get());
  entry.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  entry.written = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  if (!equalIgnoringCase(finalPathOf(file.get()), expected)) {
    entry.kind = EntryKind::Elsewhere;
  } else if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = EntryKind::Link;
  } else {
    entry.kind = basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY ? EntryKind::Folder : EntryKind::File;
  }
  return entry;
}

FileHandle openEntry(std::wstring_view path, DWORD access) {
  return openFile(path, access, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::wstring finalPathOf(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  if (length >= path.size()) {
    path.resize(length);
    length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
  }
  path.resize(length < path.size() ? length : 0);
  return path;
}

std::wstring reachedPathOf(std::wstring_view path) {
  const FileHandle file = openFile(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  const std::wstring reached = file.valid() ? finalPathOf(file.get()) : std::wstring();
  return reached.empty() ? fullPath(path) : reached;
}

FileHandle openPlainFile(std::wstring_view path, DWORD access, DWORD share, Entry* entry) {
  FileHandle file = openFile(path, access | FILE_READ_ATTRIBUTES, share, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  const Entry opened = entryOf(file, expectedFinalPath(path));
  if (opened.kind != EntryKind::File) file.reset();
  if (entry != nullptr) *entry = file.valid() ? opened : Entry();
  return file;
}

Entry inspect(std::wstring_view path) {
  const std::wstring expected = expectedFinalPath(path);
  return entryOf(openEntry(path, FILE_READ_ATTRIBUTES), expected);
}

Error listTree(std::wstring_view path, std::vector<Entry>& entries, FileIdentity& folder) {
  DWORD code = ERROR_SUCCESS;
  const std::wstring final = finalFolderPath(path, folder, code);
  if (final.empty()) return fileError(L"open", path, code);
  return listBelow(final, path, L"", entries);
}

Error listTreeAsListed(std::wstring_view path, std::vector<Entry>& entries, FileIdentity& folder) {
  DWORD code = ERROR_SUCCESS;
  const std::wstring final = finalFolderPath(path, folder, code);
  if (final.empty()) return fileError(L"open", path, code);
  return listedBelow(final, path, L"", folder.volume, entries);
}

Error removeTree(std::wstring_view path, const FileIdentity* folder, std::wstring_view last,
                 const std::vector<FileIdentity>* only) {
  std::vector<Entry> entries;
  FileIdentity listed;
  if (Error error = listTree(path, entries, listed)) return error;
  if (folder != nullptr && !(listed == *folder)) return fileError(L"remove", path, ERROR_FILE_NOT_FOUND);
  const std::wstring final = expectedFinalPath(path);
  Error first;
  const auto remove = [&](const Entry& entry) {
    const std::wstring at = entry.path.empty() ? final : final + L'\\' + entry.path;
    const std::wstring shown = joinPath(path, entry.path);
    const FileHandle file = openEntry(at, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    const DWORD code = GetLastError();
    const Entry now = entryOf(file, at);
    Error error;
    if (!file.valid()) {
      error = fileError(L"remove", shown, code);
    } else if (now.kind == EntryKind::Elsewhere || !(now.identity == entry.identity)) {
      error = fileError(L"remove", shown, ERROR_FILE_NOT_FOUND);  // not the entry listed
    } else {
      error = removeOpenFile(file.get(), shown);
    }
    if (!first) first = error;
  };
  const Entry* lastEntry = nullptr;
  for (size_t left = entries.size(); left > 0; --left) {
    const Entry& entry = entries[left - 1];
    bool allowed = entry.kind == EntryKind::Folder || only == nullptr;
    for (size_t at = 0; !allowed && at < only->size(); ++at) allowed = (*only)[at] == entry.identity;
    // What is never reached through stays, and so does its folder.
    if (entry.kind == EntryKind::Elsewhere || !allowed) continue;
    if (!last.empty() && equalIgnoringCase(entry.path, last)) lastEntry = &entry;
    else remove(entry);
  }
  if (lastEntry != nullptr) remove(*lastEntry);
  remove(Entry{L"", EntryKind::Folder, listed, 0});
  return first;
}

Error listNames(std::wstring_view path, std::vector<std::wstring>& names) {
  // The folder itself may be reached through any of its names: a link, a mapped drive.
  const FileHandle folder = openFile(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!folder.valid()) return fileError(L"read", path, GetLastError());
  return namesIn(finalPathOf(folder.get()), path, names);
}

}  // namespace updater::internal
