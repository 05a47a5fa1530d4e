#include "version_folder.h"

#include <bcrypt.h>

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

// One thing in a folder, by its path relative to the folder. A link to a folder is no folder
// here: it is never followed, and a version is made of its own files.
struct FolderEntry {
  std::wstring path;
  bool isFolder = false;
};

// What `folder` holds, a folder before what is in it; with `recurse`, what its folders hold too.
Error listFolder(std::wstring_view folder, std::vector<FolderEntry>& entries, bool recurse = true,
                 std::wstring_view relative = {}) {
  const std::wstring here = relative.empty() ? std::wstring(folder) : joinPath(folder, relative);
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(systemPath(joinPath(here, L"*")).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return fileError(L"read", here, GetLastError());
  Error error;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const FolderEntry entry{joinPath(relative, name), (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY |
                                                                                 FILE_ATTRIBUTE_REPARSE_POINT)) ==
                                                          FILE_ATTRIBUTE_DIRECTORY};
    entries.push_back(entry);
    if (entry.isFolder && recurse) error = listFolder(folder, entries, recurse, entry.path);
  } while (!error && FindNextFileW(search, &found));
  FindClose(search);
  return error;
}

// SHA-256 through the system's own implementation (bcrypt.dll, loaded when first needed).
class Sha256 {
 public:
  // ERROR_SUCCESS, or why the hash cannot be made.
  DWORD open() {
    const HMODULE bcrypt = loadSystemLibrary(L"bcrypt.dll");
    if (bcrypt == nullptr) return GetLastError();
    lookUp(bcrypt, "BCryptOpenAlgorithmProvider", openAlgorithm_);
    lookUp(bcrypt, "BCryptCreateHash", createHash_);
    lookUp(bcrypt, "BCryptHashData", hashData_);
    lookUp(bcrypt, "BCryptFinishHash", finishHash_);
    lookUp(bcrypt, "BCryptDestroyHash", destroyHash_);
    if (!openAlgorithm_ || !createHash_ || !hashData_ || !finishHash_ || !destroyHash_ ||
        openAlgorithm_(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
      return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
  }

  // The SHA-256 of what `file` holds, in lower-case hex, and its size; ERROR_SUCCESS, or why it
  // cannot be read.
  DWORD ofFile(HANDLE file, std::string& sha256, std::uint64_t& size) {
    static unsigned char chunk[65536];  // one file at a time
    // Windows 7 wants the hash object's memory from the caller; SHA-256's takes a few hundred bytes.
    static unsigned char hashObject[1024];
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (createHash_(algorithm_, &hash, hashObject, sizeof(hashObject), nullptr, 0, 0) != 0) return ERROR_NOT_SUPPORTED;
    DWORD code = ERROR_SUCCESS;
    size = 0;
    for (DWORD read = 1; !code && read > 0; size += read) {
      if (!ReadFile(file, chunk, sizeof(chunk), &read, nullptr)) code = GetLastError();
      else if (hashData_(hash, chunk, read, 0) != 0) code = ERROR_NOT_SUPPORTED;
    }
    unsigned char digest[32];
    if (!code && finishHash_(hash, digest, sizeof(digest), 0) != 0) code = ERROR_NOT_SUPPORTED;
    destroyHash_(hash);
    sha256.clear();
    for (const unsigned char byte : digest) {
      sha256 += "0123456789abcdef"[byte >> 4];
      sha256 += "0123456789abcdef"[byte & 15];
    }
    return code;
  }

 private:
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithm_ = nullptr;
  decltype(&BCryptCreateHash) createHash_ = nullptr;
  decltype(&BCryptHashData) hashData_ = nullptr;
  decltype(&BCryptFinishHash) finishHash_ = nullptr;
  decltype(&BCryptDestroyHash) destroyHash_ = nullptr;
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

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

// True when both folders hold the same files, byte for byte, at the same relative paths.
bool sameFolderContent(std::wstring_view a, std::wstring_view b) {
  std::string first, second;
  return !inventoryOf(a, L"", first) && !inventoryOf(b, L"", second) && inventoryDifference(first, second).empty();
}

}  // namespace

std::wstring namedVersionFolder(std::string_view image, std::wstring_view root) {
  return folderNamedIn(manifestResource(image), root);
}

Error removeTree(std::wstring_view folder, std::wstring_view manifest) {
  std::vector<FolderEntry> entries;
  Error error = listFolder(folder, entries);
  for (size_t left = entries.size(); !error && left > 0; --left) {
    if (!equalIgnoringCase(entries[left - 1].path, manifest)) error = removePath(joinPath(folder, entries[left - 1].path));
  }
  // The manifest goes last: a folder cut short with anything in it still shows what it is.
  if (!error && !manifest.empty() && isExistingFile(joinPath(folder, manifest))) error = removePath(joinPath(folder, manifest));
  return error ? error : removePath(folder);
}

Error stageVersionFolder(std::wstring_view source, std::wstring_view installed, std::wstring_view staging) {
  // The manifest comes first: a folder cut short with anything in it still shows what it is.
  const std::wstring manifest = assemblyManifestName(lastPartOf(source));
  std::vector<FolderEntry> entries{{manifest, false}};
  if (Error error = listFolder(source, entries)) return error;
  if (!CreateDirectoryW(systemPath(staging).c_str(), nullptr)) return fileError(L"write", staging, GetLastError());
  Error error;
  for (size_t at = 0; !error && at < entries.size(); ++at) {
    const FolderEntry& entry = entries[at];
    if (at > 0 && equalIgnoringCase(entry.path, manifest)) continue;  // staged first
    const std::wstring from = joinPath(source, entry.path);
    const std::wstring to = joinPath(staging, entry.path);
    if (entry.isFolder) {
      if (!CreateDirectoryW(systemPath(to).c_str(), nullptr)) error = fileError(L"write", to, GetLastError());
      continue;
    }
    // An unchanged file is the installed one under a second name.
    const std::wstring same = installed.empty() ? std::wstring() : joinPath(installed, entry.path);
    if (same.empty() || !sameContent(same, from) || !linkFile(same, to)) {
      StagedCopy copy;
      error = copyFile(from, to, copy);
    }
  }
  if (error) (void)removeTree(staging, manifest);
  return error;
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
    if (const DWORD code = sha256.ofFile(file.get(), hash, size)) return fileError(L"read", path, code);
    inventory += inventoryLine(hash, size, entry.path);
  }
  return {};
}

Error removeFolderWhole(std::wstring_view folder, std::wstring_view aside) {
  if (!MoveFileExW(systemPath(folder).c_str(), systemPath(aside).c_str(), 0)) {
    return renameError(folder, aside, GetLastError());
  }
  return removeTree(aside, assemblyManifestName(lastPartOf(folder)));
}

bool isInAVersionFolderHere(const VersionFolders& folders) {
  return !versionFolderHolding(folders.root, fullPath(folders.newRoot)).empty();
}

Error stageNewVersionFolder(VersionFolders& folders, std::string_view newExecutable) {
  folders.newFolderName = namedVersionFolder(newExecutable, folders.newRoot);
  if (folders.newFolderName.empty() || isNamedHere(folders, folders.newFolderName)) return {};
  const std::wstring installed = folderNamedBy(folders.target, folders.root);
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
  if (Error error = stageVersionFolder(joinPath(folders.newRoot, folders.newFolderName),
                                       installed.empty() ? installed : joinPath(folders.root, installed), partial)) {
    return error;
  }
  if (!MoveFileExW(systemPath(partial).c_str(), systemPath(folder).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    (void)removeTree(partial, manifest);
    return renameError(partial, folder, code);
  }
  return {};
}

Error checkNewVersionFolder(const VersionFolders& folders, HANDLE installed, std::string_view newExecutable) {
  if (folders.newFolderName.empty()) {
    // An application that keeps its version in a folder cannot start without one.
    if (folderNamedBy(folders.target, folders.root).empty()) return {};
    return Error(fillMessage(L"folder %s: the new executable names no version folder in it", {folders.newRoot}));
  }
  const std::wstring folder = joinPath(folders.root, folders.newFolderName);
  const std::wstring source = joinPath(folders.newRoot, folders.newFolderName);
  if (isNamedHere(folders, folders.newFolderName) && !sameFolderContent(source, folder)) {
    return Error(fillMessage(L"folder %s: the installed version's folder holds other files than %s", {folder, source}));
  }
  FileView installedImage, inventoryImage;
  const bool signedHere = installed != INVALID_HANDLE_VALUE && !mapFile(installed, folders.target, installedImage) &&
                          declaresEmbeddedSignature(installedImage.bytes());
  const std::wstring inventoryPath = joinPath(folder, kInventoryFile);
  const FileHandle inventory = openFile(inventoryPath, GENERIC_READ, FILE_SHARE_READ);
  if (!inventory.valid()) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return fileError(L"open", inventoryPath, code);
    return signedHere ? Error(fillMessage(L"inventory %s: missing", {inventoryPath})) : Error();
  }
  if (signedHere) {
    if (Error error = checkNewVersion(installed, folders.target, inventory.get(), inventoryPath)) return error;
  }
  if (Error error = mapFile(inventory.get(), inventoryPath, inventoryImage)) return error;
  if (signedHere && fixedFileVersion(versionResource(inventoryImage.bytes())) !=
                        fixedFileVersion(versionResource(newExecutable))) {
    return Error(fillMessage(L"version %s: not the new executable's file version", {inventoryPath}));
  }
  std::string found;
  if (Error error = inventoryOf(folder, kInventoryFile, found)) return error;
  const std::wstring difference = inventoryDifference(inventoryResource(inventoryImage.bytes()), found);
  if (!difference.empty()) return Error(fillMessage(L"inventory %s: %s", {folder, difference}));
  return {};
}

void removeNewVersionFolder(const VersionFolders& folders) {
  if (folders.newFolderName.empty() || isNamedHere(folders, folders.newFolderName)) return;
  const std::wstring folder = joinPath(folders.root, folders.newFolderName);
  if (isExistingFolder(folder)) (void)removeFolderWhole(folder, folder + kStagingSuffix);
}

void removeWhatNoVersionNames(const VersionFolders& folders) {
  if (folders.newFolderName.empty()) return;  // the executable alone was updated: the rest of the new root is not ours
  (void)removeTree(joinPath(folders.newRoot, folders.newFolderName), assemblyManifestName(folders.newFolderName));
  (void)RemoveDirectoryW(systemPath(folders.newRoot).c_str());  // only where it is empty
  std::vector<FolderEntry> entries;
  (void)listFolder(folders.root, entries, false);
  // Another program beside the target may keep its versions in folders here too: a folder that
  // any program here (or its backup) names is not ours to remove.
  std::vector<std::wstring> namedHere{folders.newFolderName};
  for (const FolderEntry& entry : entries) {
    const std::wstring_view name = entry.path;
    const bool isProgram = name.size() > 4 && equalIgnoringCase(name.substr(name.size() - 4), L".exe");
    const bool isBackup = name.size() > 8 && equalIgnoringCase(name.substr(name.size() - 8), L".exe.bak");
    if (!entry.isFolder && (isProgram || isBackup)) namedHere.push_back(folderNamedBy(joinPath(folders.root, name), folders.root));
  }
  for (const FolderEntry& entry : entries) {
    const std::wstring& name = entry.path;
    const std::wstring folder = joinPath(folders.root, name);
    bool named = false;
    for (const std::wstring& namedFolder : namedHere) named = named || equalIgnoringCase(name, namedFolder);
    if (!entry.isFolder || named) continue;
    if (isVersionFolder(folder)) {
      (void)removeFolderWhole(folder, folder + kStagingSuffix);
    } else if (name.ends_with(kStagingSuffix)) {
      // One a run cut short while it staged or removed it: its manifest is there while anything else is.
      const std::wstring manifest = assemblyManifestName(std::wstring_view(name).substr(0, name.size() - std::size(kStagingSuffix) + 1));
      if (isExistingFile(joinPath(folder, manifest))) (void)removeTree(folder, manifest);
      (void)RemoveDirectoryW(systemPath(folder).c_str());  // an empty one
    }
  }
}

}  // namespace updater::internal
