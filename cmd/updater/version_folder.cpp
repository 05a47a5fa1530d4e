#include "version_folder.h"

#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "file_ops.h"
#include "handles.h"
#include "main.h"
#include "paths.h"
#include "process_control.h"
#include "signature.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

// One thing in a folder, by its path relative to the folder.
struct FolderEntry {
  std::wstring path;
  bool isFolder = false;
  bool isLink = false;  // a link or junction to a folder: never followed
  bool operator<(const FolderEntry& other) const { return path < other.path; }
  bool operator==(const FolderEntry& other) const { return path == other.path && isFolder == other.isFolder; }
};

// Everything under `folder`, a folder before what it holds, in no particular order.
Error listFolderAt(std::wstring_view folder, std::wstring_view relative, std::vector<FolderEntry>& entries) {
  const std::wstring here = relative.empty() ? std::wstring(folder) : joinPath(folder, relative);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(systemPath(here + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return fileError(L"read", here, GetLastError());
  Error error;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry entry;
    entry.path = joinPath(relative, name);
    entry.isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.isLink = entry.isFolder && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entries.push_back(entry);
    if (entry.isFolder && !entry.isLink) error = listFolderAt(folder, entry.path, entries);
  } while (!error && FindNextFileW(search, &found));
  FindClose(search);
  return error;
}

// Everything under `folder`, sorted by path (ordinal): a folder comes before what it holds.
Error listFolder(std::wstring_view folder, std::vector<FolderEntry>& entries) {
  Error error = listFolderAt(folder, L"", entries);
  std::sort(entries.begin(), entries.end());
  return error;
}

// Puts the entry at `path` first: the assembly manifest is staged first and removed last, so that
// a folder cut short with anything in it still shows what it is.
void putFirst(std::vector<FolderEntry>& entries, std::wstring_view path) {
  const auto manifest = std::find_if(entries.begin(), entries.end(), [&](const FolderEntry& entry) {
    return equalIgnoringCase(entry.path, path);
  });
  if (manifest != entries.end()) std::rotate(entries.begin(), manifest, manifest + 1);
}

// The last part of a path.
std::wstring_view lastPart(std::wstring_view path) { return path.substr(path.find_last_of(L"\\/") + 1); }

// SHA-256 through the system's own implementation (bcrypt.dll, loaded when first needed).
class Sha256 {
 public:
  // ERROR_SUCCESS, or why the hash cannot be made.
  DWORD open() {
    const HMODULE bcrypt = loadSystemLibrary(L"bcrypt.dll");
    if (bcrypt == nullptr) return GetLastError();
    lookUp(bcrypt, "BCryptOpenAlgorithmProvider", openAlgorithm_);
    lookUp(bcrypt, "BCryptGetProperty", getProperty_);
    lookUp(bcrypt, "BCryptCreateHash", createHash_);
    lookUp(bcrypt, "BCryptHashData", hashData_);
    lookUp(bcrypt, "BCryptFinishHash", finishHash_);
    lookUp(bcrypt, "BCryptDestroyHash", destroyHash_);
    if (!openAlgorithm_ || !getProperty_ || !createHash_ || !hashData_ || !finishHash_ || !destroyHash_) {
      return ERROR_PROC_NOT_FOUND;
    }
    DWORD objectLength = 0, written = 0;
    if (openAlgorithm_(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        getProperty_(algorithm_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength), sizeof(objectLength),
                     &written, 0) != 0) {
      return ERROR_NOT_SUPPORTED;
    }
    object_.resize(objectLength);  // Windows 7 wants the hash object's memory from the caller
    return ERROR_SUCCESS;
  }

  // The SHA-256 of what `file` holds from where it stands, in lower-case hex, and its size.
  Error ofFile(HANDLE file, std::wstring_view path, std::string& sha256, std::uint64_t& size) {
    static unsigned char chunk[65536];  // one file at a time
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (createHash_(algorithm_, &hash, object_.data(), static_cast<ULONG>(object_.size()), nullptr, 0, 0) != 0) {
      return fileError(L"read", path, ERROR_NOT_SUPPORTED);
    }
    Error error;
    size = 0;
    for (DWORD read = 1; !error && read > 0;) {
      if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) {
        error = fileError(L"read", path, GetLastError());
      } else if (read > 0 && hashData_(hash, chunk, read, 0) != 0) {
        error = fileError(L"read", path, ERROR_NOT_SUPPORTED);
      }
      size += read;
    }
    unsigned char digest[32];
    if (!error && finishHash_(hash, digest, sizeof(digest), 0) != 0) error = fileError(L"read", path, ERROR_NOT_SUPPORTED);
    destroyHash_(hash);
    sha256.clear();
    for (const unsigned char byte : digest) {
      sha256 += "0123456789abcdef"[byte >> 4];
      sha256 += "0123456789abcdef"[byte & 15];
    }
    return error;
  }

 private:
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithm_ = nullptr;
  decltype(&BCryptGetProperty) getProperty_ = nullptr;
  decltype(&BCryptCreateHash) createHash_ = nullptr;
  decltype(&BCryptHashData) hashData_ = nullptr;
  decltype(&BCryptFinishHash) finishHash_ = nullptr;
  decltype(&BCryptDestroyHash) destroyHash_ = nullptr;
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  std::vector<UCHAR> object_;
};

// The version folder that the program at `executable` names in `root`; "" for none, or where it
// cannot be read.
// The version folder that the program at `executable` names in `root`; "" for none, or where it
// cannot be read.
std::wstring folderNamedBy(std::wstring_view executable, std::wstring_view root) {
  const FileHandle file = openFile(executable, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  FileView image;
  if (!file.valid() || mapFile(file.get(), executable, image)) return {};
  return namedVersionFolder(image.bytes(), root);
}

// True when the target or its backup names the version folder `name`: that folder is never written
// or removed.
bool isNamedHere(const VersionFolders& folders, std::wstring_view name) {
  return equalIgnoringCase(folderNamedBy(folders.target, folders.root), name) ||
         equalIgnoringCase(folderNamedBy(folders.backup, folders.root), name);
}

}  // namespace

std::wstring namedVersionFolder(std::string_view image, std::wstring_view root) {
  for (const std::wstring& name : dependentAssemblies(manifestResource(image))) {
    if (isFolderName(name) && isExistingFolder(joinPath(root, name))) return name;
  }
  return {};
}

bool isVersionFolder(std::wstring_view folder) {
  return isExistingFile(joinPath(folder, assemblyManifestName(lastPart(folder))));
}

std::vector<std::wstring> subfolders(std::wstring_view folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(systemPath(std::wstring(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    const DWORD attributes = found.dwFileAttributes;
    const bool plainFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (plainFolder && name != L"." && name != L"..") names.emplace_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

Error removeTree(std::wstring_view folder, std::wstring_view manifest) {
  std::vector<FolderEntry> entries;
  Error error = listFolder(folder, entries);
  putFirst(entries, manifest);
  for (auto entry = entries.rbegin(); !error && entry != entries.rend(); ++entry) {
    error = removePath(joinPath(folder, entry->path));
  }
  return error ? error : removePath(folder);
}

Error stageVersionFolder(std::wstring_view source, std::wstring_view installed, std::wstring_view staging) {
  std::vector<FolderEntry> entries;
  if (Error error = listFolder(source, entries)) return error;
  const std::wstring manifest = assemblyManifestName(lastPart(source));
  putFirst(entries, manifest);
  if (!CreateDirectoryW(systemPath(staging).c_str(), nullptr)) return fileError(L"write", staging, GetLastError());
  Error error;
  for (const FolderEntry& entry : entries) {
    const std::wstring from = joinPath(source, entry.path);
    const std::wstring to = joinPath(staging, entry.path);
    if (entry.isLink) {
      error = fileError(L"read", from, ERROR_NOT_SUPPORTED);  // a version is made of its own files
    } else if (entry.isFolder) {
      if (!CreateDirectoryW(systemPath(to).c_str(), nullptr)) error = fileError(L"write", to, GetLastError());
    } else {
      // An unchanged file is the installed one under a second name.
      const std::wstring same = installed.empty() ? std::wstring() : joinPath(installed, entry.path);
      if (same.empty() || !sameContent(same, from) || !linkFile(same, to)) {
        StagedCopy copy;
        error = copyFile(from, to, copy);
      }
    }
    if (error) break;
  }
  if (error) (void)removeTree(staging, manifest);
  return error;
}

bool sameFolderContent(std::wstring_view a, std::wstring_view b) {
  std::vector<FolderEntry> first, second;
  if (listFolder(a, first) || listFolder(b, second) || first != second) return false;
  for (const FolderEntry& entry : first) {
    if (entry.isLink || (!entry.isFolder && !sameContent(joinPath(a, entry.path), joinPath(b, entry.path)))) {
      return false;
    }
  }
  return true;
}

Error inventoryOf(std::wstring_view folder, std::wstring_view leftOut, std::string& inventory) {
  std::vector<FolderEntry> entries;
  if (Error error = listFolder(folder, entries)) return error;
  Sha256 sha256;
  if (const DWORD code = sha256.open()) return fileError(L"load", L"bcrypt.dll", code);
  for (const FolderEntry& entry : entries) {
    if (entry.isFolder || equalIgnoringCase(entry.path, leftOut)) continue;
    const std::wstring path = joinPath(folder, entry.path);
    const FileHandle file = openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!file.valid()) return fileError(L"open", path, GetLastError());
    std::string hash;
    std::uint64_t size = 0;
    if (Error error = sha256.ofFile(file.get(), path, hash, size)) return error;
    inventory += inventoryLine(hash, size, entry.path);
  }
  return {};
}

Error removeFolderWhole(std::wstring_view folder, std::wstring_view aside) {
  if (!MoveFileExW(systemPath(folder).c_str(), systemPath(aside).c_str(), 0)) {
    return renameError(folder, aside, GetLastError());
  }
  return removeTree(aside, assemblyManifestName(lastPart(folder)));
}

// True when the new root is in a version folder beside the target (or its staging): the run would
// write or remove the folder it reads.
bool isInAVersionFolderHere(const VersionFolders& folders) {
  const std::wstring root = fullPath(folders.newRoot);
  if (root.size() <= folders.root.size() + 1 || !equalIgnoringCase(root.substr(0, folders.root.size()), folders.root) ||
      root[folders.root.size()] != L'\\') {
    return false;
  }
  const std::wstring inside = root.substr(folders.root.size() + 1);
  const std::wstring first = inside.substr(0, inside.find(L'\\'));
  return isVersionFolder(joinPath(folders.root, first)) || first.ends_with(kStagingSuffix);
}

// Stages the version folder the new executable names beside the installed version's, under its
// own name once it is whole. Nothing is staged where it names no folder in the new root (the
// executable alone is updated) or names one that an executable here names already: that folder
// is never written, and is checked instead.
Error stageNewVersionFolder(VersionFolders& folders, std::string_view newExecutable) {
  folders.newFolderName = namedVersionFolder(newExecutable, folders.newRoot);
  // An application that keeps its version in a folder cannot start without one.
  if (folders.newFolderName.empty() && !folderNamedBy(folders.target, folders.root).empty()) {
    return Error(fillMessage(L"folder %s: the new executable names no version folder in it", {folders.newRoot}));
  }
  if (folders.newFolderName.empty() || isNamedHere(folders, folders.newFolderName)) return {};
  const std::wstring folder = joinPath(folders.root, folders.newFolderName);
  const std::wstring partial = folder + kStagingSuffix;
  // What an earlier run left under these names goes first: nothing names it.
  const std::wstring manifest = assemblyManifestName(folders.newFolderName);
  if (isExistingFolder(partial)) {
    if (Error error = removeTree(partial, manifest)) return error;
  }
  if (isExistingFolder(folder)) {
    if (Error error = removeFolderWhole(folder, partial)) return error;
  }
  const std::wstring installed = folderNamedBy(folders.target, folders.root);
  if (Error error = stageVersionFolder(joinPath(folders.newRoot, folders.newFolderName),
                                       installed.empty() ? std::wstring() : joinPath(folders.root, installed), partial)) {
    return error;
  }
  if (!MoveFileExW(systemPath(partial).c_str(), systemPath(folder).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    (void)removeTree(partial, manifest);
    return renameError(partial, folder, code);
  }
  return {};
}

// Checks the version folder the new executable names against its inventory (inventory.dll, a
// resource-only DLL): where the installed version is signed, the inventory must be there, signed
// as the new executable must be, of the same file version, and list exactly the folder's files;
// where it is not, an inventory that is there must list them. A folder that an executable here
// named already must hold exactly the new root's files.
Error checkNewVersionFolder(const VersionFolders& folders, HANDLE installed, std::string_view newExecutable) {
  if (folders.newFolderName.empty()) return {};
  const std::wstring folder = joinPath(folders.root, folders.newFolderName);
  const std::wstring source = joinPath(folders.newRoot, folders.newFolderName);
  if (isNamedHere(folders, folders.newFolderName) && !sameFolderContent(source, folder)) {
    return Error(fillMessage(L"folder %s: the installed version's folder holds other files than %s", {folder, source}));
  }
  FileView installedImage, inventoryImage;
  const bool signedHere = installed != INVALID_HANDLE_VALUE && !mapFile(installed, folders.target, installedImage) &&
                          declaresEmbeddedSignature(installedImage.bytes());
  const std::wstring inventoryPath = joinPath(folder, kInventoryFile);
  if (!isExistingFile(inventoryPath)) {
    if (signedHere) return Error(fillMessage(L"inventory %s: missing", {inventoryPath}));
    return {};
  }
  const FileHandle inventory = openFile(inventoryPath, GENERIC_READ, FILE_SHARE_READ);
  if (!inventory.valid()) return fileError(L"open", inventoryPath, GetLastError());
  if (signedHere) {
    if (Error error = checkNewVersion(installed, folders.target, inventory.get(), inventoryPath)) return error;
  }
  if (Error error = mapFile(inventory.get(), inventoryPath, inventoryImage)) return error;
  const std::optional<std::uint64_t> inventoryVersion = fixedFileVersion(versionResource(inventoryImage.bytes()));
  const std::optional<std::uint64_t> newVersion = fixedFileVersion(versionResource(newExecutable));
  if (signedHere && inventoryVersion != newVersion) {
    return Error(fillMessage(L"version %s: not the new executable's file version", {inventoryPath}));
  }
  std::string found;
  if (Error error = inventoryOf(folder, kInventoryFile, found)) return error;
  const std::wstring difference = inventoryDifference(inventoryResource(inventoryImage.bytes()), found);
  if (!difference.empty()) return Error(fillMessage(L"inventory %s: %s", {folder, difference}));
  return {};
}

// The version folder this run staged, once nothing names it (the update failed, the old version
// is back): it would never be started.
void removeNewVersionFolder(const VersionFolders& folders) {
  if (folders.newFolderName.empty() || isNamedHere(folders, folders.newFolderName)) return;
  const std::wstring folder = joinPath(folders.root, folders.newFolderName);
  if (isExistingFolder(folder)) (void)removeFolderWhole(folder, folder + kStagingSuffix);
}

// After a folder update: what the run took from the new root (the new executable is gone with the
// download already), the new root where that leaves it empty, and every version folder beside the
// target that it does not name, whole; a folder that something still uses stays for a later run.
void removeWhatNoVersionNames(const VersionFolders& folders) {
  const std::wstring source = joinPath(folders.newRoot, folders.newFolderName);
  (void)removeTree(source, assemblyManifestName(folders.newFolderName));
  (void)RemoveDirectoryW(systemPath(folders.newRoot).c_str());  // only where it is empty
  for (const std::wstring& name : subfolders(folders.root)) {
    const std::wstring folder = joinPath(folders.root, name);
    if (equalIgnoringCase(name, folders.newFolderName)) continue;
    if (isVersionFolder(folder)) {
      (void)removeFolderWhole(folder, folder + kStagingSuffix);
    } else if (name.ends_with(kStagingSuffix)) {
      // One a run cut short while it staged or removed it: its manifest is there while anything else is.
      const std::wstring base = name.substr(0, name.size() - std::size(kStagingSuffix) + 1);
      if (isExistingFile(joinPath(folder, assemblyManifestName(base)))) (void)removeTree(folder, assemblyManifestName(base));
      (void)RemoveDirectoryW(systemPath(folder).c_str());  // an empty one
    }
  }
}

}  // namespace updater::internal
