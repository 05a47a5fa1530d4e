#include "version_folder.h"

#include "paths.h"
#include "sha256.h"
#include "signature.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

constexpr DWORD kReadShare = FILE_SHARE_READ | FILE_SHARE_DELETE;  // nobody may write it meanwhile

bool endsWith(std::wstring_view name, std::wstring_view suffix) {
  return name.size() > suffix.size() && equalIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

const InventoryLine* lineFor(const std::vector<InventoryLine>& lines, std::wstring_view path) {
  for (const InventoryLine& line : lines) {
    if (equalIgnoringCase(line.path, path)) return &line;
  }
  return nullptr;
}

bool contains(const std::vector<FileIdentity>& identities, const FileIdentity& identity) {
  for (const FileIdentity& each : identities) {
    if (each == identity) return true;
  }
  return false;
}

}  // namespace

bool VersionFolders::newRootIsInAVersionFolder() const {
  return !places_.newRoot.empty() && !versionFolderHolding(places_.root, places_.newRoot).empty();
}

void VersionFolders::nameElsewhere(std::wstring_view name) {
  // Under any name of it: a short one, one with a trailing dot.
  const Entry entry = isFolderName(name) ? inspect(joinPath(places_.root, name)) : Entry();
  if (entry.kind != EntryKind::Missing) namedElsewhere_.push_back(entry.identity);
}

Error VersionFolders::decide() {
  if (places_.newRoot.empty()) return {};  // a new file alone takes no folder from anywhere
  const FileIdentity target = identityAt(places_.target), backup = identityAt(places_.backup),
                     staged = identityAt(places_.staging);
  std::vector<std::wstring> names;
  if (Error error = listNames(places_.root, names)) return error;
  for (const std::wstring& name : names) {
    const bool isManifest = endsWith(name, L".exe.manifest");
    if (!isManifest && !endsWith(name, L".exe") && !endsWith(name, L".exe.bak") && !endsWith(name, L".exe.partial") &&
        !endsWith(name, L".dll")) {
      continue;
    }
    FileHandle file;
    FileView view;
    if (Error error = readHeldFile(joinPath(places_.root, name), file, view)) return error;
    const FileIdentity identity = identityOf(file.get());
    if (identity == staged) continue;  // this run's own copy, or an earlier run's: it is replaced
    const std::string_view image = view.bytes();
    // The target's and its backup's version folders are this application's.
    std::wstring own;
    if (identity == target || identity == backup) own = folderNamedIn(manifestResource(image), places_.root);
    if (!own.empty()) {
      ours_.push_back({inspect(joinPath(places_.root, own)).identity, own});
      namedByUs_.push_back(ours_.back().identity);
      if (identity == target) installed_ = own;
    }
    // Everything else any manifest here names (a DLL's own too) is never touched.
    std::string manifests(isManifest ? image : manifestResource(image));
    for (std::uint32_t id = 2; !isManifest && id <= 3; ++id) manifests += manifestResource(image, id);
    for (const std::wstring& assembly : dependentAssemblies(manifests)) {
      if (!equalIgnoringCase(assembly, own)) nameElsewhere(assembly);
    }
  }
  // What earlier runs left, to remove once nothing names it.
  FileHandle record;
  FileView recorded;
  if (!readHeldFile(places_.target + kLeftoversSuffix, record, recorded)) {
    for (const Leftover& leftover : leftoversIn(recorded.bytes())) ours_.push_back(leftover);
  }
  return {};
}

Error VersionFolders::check(std::string_view newExecutable, HANDLE installed) {
  if (places_.newRoot.empty()) return {};
  // The version folder is the first assembly the new executable depends on that the new root
  // holds, and it must be a plain folder of exactly that name; every other assembly it names stays.
  for (const std::wstring& name : dependentAssemblies(manifestResource(newExecutable))) {
    if (!isFolderName(name)) continue;
    const std::wstring source = joinPath(places_.newRoot, name);
    const EntryKind kind = newName_.empty() ? inspect(source).kind : EntryKind::Missing;
    if (kind == EntryKind::Folder) {
      newName_ = name;
      source_ = source;
      folder_ = joinPath(places_.root, name);
    } else if (kind != EntryKind::Missing) {
      return filledError(L"folder %s: not a folder of that name", {source});
    } else {
      nameElsewhere(name);
    }
  }
  if (newName_.empty()) {
    // An application that keeps its version in a folder cannot start without one.
    if (installed_.empty()) return {};
    return filledError(L"folder %s: the new executable names no version folder in it", {places_.newRoot});
  }

  // The name here: free, the folder the installed version already uses, or a folder of this
  // application's that nothing names (an earlier attempt's). Anything else is not this update's.
  const Entry here = inspect(folder_);
  newIsInstalled_ = here.kind == EntryKind::Folder && contains(namedByUs_, here.identity);
  if (here.kind != EntryKind::Missing && !newIsInstalled_) {
    bool ours = isVersionFolder(folder_);
    for (const Leftover& leftover : ours_) ours = ours || leftover.identity == here.identity;
    std::vector<std::wstring> held;
    if (!ours && !listNames(folder_, held)) ours = held.empty();
    if (here.kind != EntryKind::Folder || contains(namedElsewhere_, here.identity) || !ours) {
      return filledError(L"folder %s: taken by something that is not this application's", {folder_});
    }
    newFolder_ = {here.identity, newName_};
  }

  // Its inventory, held against writing from its check until the run ends.
  const std::wstring inventoryPath = joinPath(source_, kInventoryFile);
  inventory_ = openPlainFile(inventoryPath, GENERIC_READ, kReadShare);
  if (!inventory_.valid()) return filledError(L"inventory %s: missing", {inventoryPath});
  FileView inventoryImage, installedImage;
  if (Error error = mapFile(inventory_.get(), inventoryPath, inventoryImage)) return error;
  if (installed != INVALID_HANDLE_VALUE && !mapFile(installed, places_.target, installedImage) &&
      declaresEmbeddedSignature(installedImage.bytes())) {
    if (Error error = checkNewVersion(installed, places_.target, inventory_.get(), inventoryPath)) return error;
    if (fixedFileVersion(versionResource(inventoryImage.bytes())) != fixedFileVersion(versionResource(newExecutable))) {
      return filledError(L"version %s: not the new executable's file version", {inventoryPath});
    }
  }
  listed_ = inventoryResource(inventoryImage.bytes());
  lines_ = inventoryLines(listed_);
  // The installed version's inventory, where it has one, says which of its files may be the same.
  FileView installedInventory;
  const FileHandle installedFile =
      installed_.empty() ? FileHandle()
                         : openPlainFile(joinPath(joinPath(places_.root, installed_), kInventoryFile), GENERIC_READ, kReadShare);
  if (installedFile.valid() && !mapFile(installedFile.get(), kInventoryFile, installedInventory)) {
    installedLines_ = inventoryLines(inventoryResource(installedInventory.bytes()));
  }
  // The assembly manifest is listed, and so is every file it lists: the loader takes them from the folder.
  std::vector<std::wstring> needed = {assemblyManifestName(newName_)};
  FileHandle manifestFile;
  FileView manifest;
  if (!readHeldFile(joinPath(source_, needed[0]), manifestFile, manifest)) {
    for (const std::wstring& file : assemblyFiles(manifest.bytes())) needed.push_back(file);
  }
  for (const std::wstring& file : needed) {
    if (lineFor(lines_, file) == nullptr) return filledError(L"inventory %s: %s: missing", {source_, file});
  }
  return {};
}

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
  Error error = stageFile(*lineFor(lines_, manifestName));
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

Error VersionFolders::checkStaged() {
  if (prepared_) return {};  // checked when it was prepared, and unchanged since
  // What each name leads to, from the listings; a file the run does not hold as staged (a link made
  // to a file that replaced the one hashed, something put there since, or a file system whose
  // numbers do not fit the listing) is opened and read.
  std::vector<Entry> entries;
  FileIdentity listedFolder;
  if (Error error = listTreeAsListed(folder_, entries, listedFolder)) return error;
  std::string found;
  for (const Entry& entry : entries) {
    if (entry.kind == EntryKind::Folder || equalIgnoringCase(entry.path, kInventoryFile)) continue;
    const Held* held = nullptr;
    for (const Held& each : held_) held = each.identity == entry.identity ? &each : held;
    if (held == nullptr && entry.kind == EntryKind::File) {
      Held read{entry.identity, "", 0, openPlainFile(joinPath(folder_, entry.path), GENERIC_READ, kReadShare)};
      if (read.file.valid() && !hashFile(read.file.get(), read.sha256, read.size)) {
        held_.push_back(std::move(read));
        held = &held_.back();
      }
    }
    found += held != nullptr ? inventoryLine(held->sha256, held->size, entry.path) : inventoryLine("", entry.size, entry.path);
  }
  const std::wstring difference = inventoryDifference(listed_, found);
  if (difference.empty()) return {};
  if (newIsInstalled_) {
    return filledError(L"folder %s: the installed version's folder holds other files than %s", {folder_, source_});
  }
  return filledError(L"inventory %s: %s", {folder_, difference});
}

void VersionFolders::removeFoldersOfOurs(const std::vector<FileIdentity>& kept) {
  std::vector<Leftover> remaining;
  std::vector<FileIdentity> seen;
  for (const Leftover& folder : ours_) {
    // Each folder once, under the name it has now; one that a program here names is somebody's
    // version now, and off the list.
    if (contains(seen, folder.identity) || contains(namedElsewhere_, folder.identity)) continue;
    const std::wstring path = joinPath(places_.root, folder.name);
    if (contains(kept, folder.identity)) {
      remaining.push_back(folder);  // not removed, still ours
    } else if (!(inspect(path).identity == folder.identity)) {
      continue;  // gone, elsewhere under another of its names, or somebody else's by now
    } else if (removeTree(path, &folder.identity, assemblyManifestName(folder.name))) {
      remaining.push_back(folder);
      leftBehind_.push_back(path);
    }
    seen.push_back(folder.identity);
  }
  ours_ = remaining;
}

void VersionFolders::removeUnnamed(bool succeeded) {
  if (!touched_) return;  // a refusal changes nothing
  release();
  (void)removePath(places_.target + kPreparedSuffix);  // taken, or of a folder that now goes
  if (succeeded) {
    // What the update took from the new root: what it read, where it is still what was read, and
    // the files of the lines it took from the installed version, as they are now.
    for (const InventoryLine* line : notRead_) {
      if (const Entry source = inspect(joinPath(source_, line->path)); source.kind == EntryKind::File) {
        downloadRead_.push_back(source.identity);
      }
    }
    downloadRead_.push_back(identityOf(inventory_.get()));
    inventory_.reset();
    (void)removeTree(source_, nullptr, {}, &downloadRead_);
    (void)RemoveDirectoryW(systemPath(places_.newRoot).c_str());  // only where that leaves it empty
  }
  // What the target and its backup name now stays; where that cannot be read, everything does.
  std::vector<FileIdentity> named;
  for (const std::wstring* program : {&places_.target, &places_.backup}) {
    FileHandle file;
    FileView view;
    if (const Error error = readHeldFile(*program, file, view)) {
      if (error.code() == ERROR_FILE_NOT_FOUND) continue;
      return;
    }
    const std::wstring folder = folderNamedIn(manifestResource(view.bytes()), places_.root);
    if (!folder.empty()) named.push_back(inspect(joinPath(places_.root, folder)).identity);
  }
  // A preparation removes only what it staged: the application runs meanwhile.
  std::vector<FileIdentity> kept = named;
  for (const Leftover& folder : ours_) {
    if (preparing_ && !(folder.identity == newFolder_.identity)) kept.push_back(folder.identity);
  }
  leftBehind_.clear();
  removeFoldersOfOurs(kept);
  std::vector<Leftover> recorded;
  for (const Leftover& folder : ours_) {
    if (!contains(named, folder.identity)) recorded.push_back(folder);
  }
  ours_ = recorded;
  writeLeftovers();
}

void VersionFolders::writeLeftovers() const {
  const std::wstring path = places_.target + kLeftoversSuffix;
  std::string text;
  for (const Leftover& folder : ours_) text += leftoverLine(folder);
  if (text.empty()) {
    (void)removePath(path);
    return;
  }
  const FileHandle file = openFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  DWORD written = 0;
  if (file.valid() && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    FlushFileBuffers(file.get());
  }
}

}  // namespace updater::internal
