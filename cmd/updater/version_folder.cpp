#include "version_folder.h"

#include "paths.h"
#include "sha256.h"
#include "signature.h"
#include "text.h"

namespace updater::internal {

namespace {

bool endsWith(std::wstring_view name, std::wstring_view suffix) {
  return name.size() > suffix.size() && equalIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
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
    if (inventoryLineFor(lines_, file) == nullptr) return filledError(L"inventory %s: %s: missing", {source_, file});
  }
  return {};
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
