#include "version_folder.h"

#include "paths.h"
#include "sha256.h"
#include "signature.h"
#include "system_facts.h"
#include "text.h"

// Staging the new version's folder, and taking one that a preparation staged.

namespace updater::internal {

Error VersionFolders::stage() {
  touched_ = true;
  // What earlier runs left goes first, while nothing runs; what cannot go yet stays for later.
  // The folder under the new name may be a prepared one, for the steps below.
  std::vector<FileIdentity> kept = namedByUs_;
  kept.push_back(newFolder_.identity);
  if (!preparing_) removeFoldersOfOurs(kept);
  if (newIsInstalled_ || findPrepared()) {
    // Nothing is staged: the new root's files are used up all the same.
    for (const InventoryLine& line : lines_) notRead_.push_back(&line);
    writeLeftovers();
    return {};
  }
  // What a preparation recorded is of a folder that goes now.
  (void)removePath(places_.target + kPreparedSuffix);
  // An earlier attempt's folder under the new name goes; what of it cannot go yet (another
  // instance of the application maps a file it shares with the installed version) moves out of
  // the way, for a later run.
  if (newFolder_.identity.known()) (void)removeTree(folder_, &newFolder_.identity, assemblyManifestName(newName_));
  if (newFolder_.identity.known() && inspect(folder_).identity == newFolder_.identity) {
    std::wstring aside = folder_ + L".old-";
    if (!appendRandomHex(aside)) return fileError(L"rename", folder_, ERROR_NOT_SUPPORTED);
    if (Error error = moveHeldFile(folder_, aside)) return error;
    ours_.push_back({newFolder_.identity, std::wstring(lastPartOf(aside))});
  }
  if (!CreateDirectoryW(systemPath(folder_).c_str(), nullptr)) return fileError(L"write", folder_, GetLastError());
  newFolder_ = {identityAt(folder_), newName_};
  ours_.push_back(newFolder_);
  writeLeftovers();  // a run ended from here on leaves what it made to the next

  // The assembly manifest first: a folder cut short with anything in it still shows what it is.
  const std::wstring manifestName = assemblyManifestName(newName_);
  Error error = stageFile(*inventoryLineFor(lines_, manifestName));
  for (size_t at = 0; !error && at < lines_.size(); ++at) {
    if (!equalIgnoringCase(lines_[at].path, manifestName)) error = stageFile(lines_[at]);
  }
  StagedCopy inventory;
  if (!error) error = copyOpenFile(inventory_.get(), joinPath(source_, kInventoryFile), joinPath(folder_, kInventoryFile), inventory);
  if (!error) hold({identityOf(inventory.file.get()), "", inventory.size, std::move(inventory.file)});
  if (error) {
    held_.clear();
    (void)removeTree(folder_, &newFolder_.identity, manifestName);
  }
  return error;
}

Error VersionFolders::stageFile(const InventoryLine& line) {
  const std::wstring to = joinPath(folder_, line.path);
  const std::wstring from = joinPath(source_, line.path);
  for (size_t at = line.path.find(L'\\'); at != std::wstring::npos; at = line.path.find(L'\\', at + 1)) {
    CreateDirectoryW(systemPath(joinPath(folder_, line.path.substr(0, at))).c_str(), nullptr);  // a failure shows below
  }
  // A file the installed version has with the listed content: at the same relative path first,
  // then wherever its inventory lists that content. Where it has an inventory, no file is read
  // that cannot be the one.
  bool linked = false;
  if (!installed_.empty()) {
    for (const std::wstring& path : installedPathsFor(line, installedLines_)) linked = linked || linkInstalled(line, path, to);
  }
  // The new root's file of that name goes with what the update took from it.
  if (linked) {
    notRead_.push_back(&line);
    return {};
  }
  // Otherwise the new root's file of that name, where it is a plain file there; the staged folder's
  // check finds any that is not.
  Entry source;
  const FileHandle sourceFile = openPlainFile(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &source);
  if (!sourceFile.valid()) return {};
  downloadRead_.push_back(source.identity);
  Sha256 hash;
  StagedCopy copy;
  if (Error error = copyOpenFile(sourceFile.get(), from, to, copy, &hash)) return error;
  hold({identityOf(copy.file.get()), copy.sha256, copy.size, std::move(copy.file)});
  return {};
}

// Links the installed version's file at `installedPath` (relative) as `to` where it has the
// listed content, and holds it as it was hashed: read once, and never written meanwhile. Should
// the name lead to another file by the time it is linked, the staged folder's check finds the
// link's identity unknown, and reads what it leads to.
bool VersionFolders::linkInstalled(const InventoryLine& line, std::wstring_view installedPath, std::wstring_view to) {
  const std::wstring same = joinPath(joinPath(places_.root, installed_), installedPath);
  Entry opened;
  Held linked{{}, "", 0, openPlainFile(same, GENERIC_READ | FILE_WRITE_ATTRIBUTES, kReadShare, &opened)};
  if (!linked.file.valid() || hashFile(linked.file.get(), linked.sha256, linked.size) || linked.sha256 != line.sha256 ||
      linked.size != line.size || !linkFile(same, to)) {
    return false;
  }
  linked.identity = opened.identity;
  hold(std::move(linked));
  return true;
}

// What the folder's files are, as its listings say: identity, last write and size of each.
std::string VersionFolders::preparedText(const std::vector<Entry>& entries) const {
  std::string text;
  for (const Entry& entry : entries) {
    if (entry.kind != EntryKind::Folder) text += preparedLine(entry.identity, entry.written, entry.size, entry.path);
  }
  return text;
}

void VersionFolders::keepPrepared() const {
  if (newIsInstalled_) return;  // nothing to take
  std::vector<Entry> entries;
  FileIdentity folder;
  if (listTreeAsListed(folder_, entries, folder)) return;  // not recorded: the update stages it again
  const std::string text = preparedText(entries);
  const FileHandle file = openFile(places_.target + kPreparedSuffix, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  DWORD written = 0;
  if (file.valid()) WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// True where the folder under the new name is the one a preparation staged and checked, as it
// recorded it then (each file the same, of the same size, not written since, and no file more),
// and its inventory lists what the new root's does. A folder that changed meanwhile is staged
// again. Its files are not held: the check takes one listing of each folder, and what could
// change a file between the check and the start could change the installed version's as well.
bool VersionFolders::findPrepared() {
  FileHandle record;
  FileView recorded;
  std::vector<Entry> entries;
  FileIdentity folder;
  if (!newFolder_.identity.known() || readHeldFile(places_.target + kPreparedSuffix, record, recorded) ||
      listTreeAsListed(folder_, entries, folder) || !(folder == newFolder_.identity) ||
      !inventoryDifference(recorded.bytes(), preparedText(entries)).empty()) {
    return false;
  }
  FileHandle inventory;
  FileView staged;
  prepared_ = !readHeldFile(joinPath(folder_, kInventoryFile), inventory, staged) &&
              inventoryResource(staged.bytes()) == listed_;
  return prepared_;
}

void VersionFolders::hold(Held held) {
  // A version folder is the application's image: what a version writes would change the files
  // that the next version shares with it.
  (void)makeReadOnly(held.file.get());
  held_.push_back(std::move(held));
}

}  // namespace updater::internal
