// An update of a whole application (layout.h): the version folder the new executable names is
// staged beside the installed one, checked against its inventory, and the folders no version
// needs any more are removed. Which folders beside the target are this application's, and which
// anything else names, is decided once, by identity, before anything changes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "folders.h"
#include "handles.h"
#include "layout.h"
#include "staging.h"

namespace updater::internal {

class VersionFolders {
 public:
  // With `preparing`, the new version is staged and checked while the application runs, for a
  // later update to find it: nothing of earlier runs is removed meanwhile.
  VersionFolders(const UpdatePlaces& places, bool preparing) : places_(places), preparing_(preparing) {}

  // Reads what every manifest beside the target names (each program, its backup and staged
  // copies, each DLL, each external <program>.manifest) and what earlier runs of this target left.
  // The folders the target and its backup name as their version's are this application's; every
  // other folder any of them names is never touched. A file that cannot be read fails it: what is
  // named must be known before anything is removed.
  Error decide();

  // Finds the version folder that the new executable (`newExecutable`, its bytes) names in the new
  // root, and checks it before anything beside the target changes: a plain folder of that name with
  // no link in it; its inventory there, which, where the installed version (held as `installed`)
  // is signed, is signed by the same publisher with the new executable's file version; the folder
  // holding exactly the files the inventory lists, each of its size, among them every file its
  // assembly manifest lists; and its name free beside the target, or this application's. An
  // application whose target names a version folder cannot be given a new executable that names none.
  Error check(std::string_view newExecutable, HANDLE installed);

  // True when the new version is a folder that lies in one of the application's version folders (or
  // one an older updater staged), which an update writes or removes.
  bool newRootIsInAVersionFolder() const;

  // True when the new executable names a version folder: the update is one of a whole application.
  bool updatesAFolder() const { return !newName_.empty(); }
  // The new version's folder beside the target; "" for none.
  const std::wstring& folder() const { return folder_; }

  // Removes what earlier runs left, then stages the new version's folder under its own name (no
  // executable names it yet), one file per inventory line, the assembly manifest first: a file
  // that the installed version has with the listed content (at the same relative path, or where
  // the installed inventory lists it with that content) becomes a second name of it, any other
  // is copied from the new root, which may hold only those, and flushed. Every staged file is
  // read-only and held against writing until release(). A folder that a preparation staged and
  // that is still what it recorded is taken as it is. A staging that fails removes what it made.
  Error stage();

  // After a preparation: records what the staged folder is (each file's identity, size and last
  // write, from its listings) beside the target, for the update that takes it.
  void keepPrepared() const;

  // Checks the staged folder, or the folder of that name that the target or its backup names
  // already (which is never written), against the inventory: exactly its files, each with its size
  // and SHA-256, read through handles that nobody may write through until release().
  Error checkStaged();

  // Lets the staged files go: after the switch, before the new version starts.
  void release() { held_.clear(); }

  // Once the update is over, where stage() ran: every folder of this application's that neither
  // the target nor its backup names now goes (whole, or what of it can), and after a success what
  // the update took from the new root. What cannot go is kept for the next run, and named here.
  void removeUnnamed(bool succeeded);
  const std::vector<std::wstring>& leftBehind() const { return leftBehind_; }

 private:
  static constexpr DWORD kReadShare = FILE_SHARE_READ | FILE_SHARE_DELETE;  // nobody may write it meanwhile

  struct Held {
    FileIdentity identity;
    std::string sha256;
    std::uint64_t size = 0;
    FileHandle file;
  };

  void nameElsewhere(std::wstring_view name);
  Error stageFile(const InventoryLine& line);
  bool linkInstalled(const InventoryLine& line, std::wstring_view installedPath, std::wstring_view to);
  bool findPrepared();
  std::string preparedText(const std::vector<Entry>& entries) const;
  void hold(Held held);
  void removeFoldersOfOurs(const std::vector<FileIdentity>& kept);
  void writeLeftovers() const;

  const UpdatePlaces& places_;
  const bool preparing_;
  std::vector<Leftover> ours_;              // this application's folders: they go once nothing names them
  std::vector<FileIdentity> namedByUs_;     // what the target and its backup named at the start
  std::vector<FileIdentity> namedElsewhere_;
  std::wstring installed_;                  // the target's version folder; "" for none
  std::wstring newName_;                    // the new executable's; "" for none
  std::wstring source_;                     // it, in the new root
  std::wstring folder_;                     // it, beside the target
  Leftover newFolder_;                      // where it is here, once it is this run's
  bool newIsInstalled_ = false;             // the target or its backup names it already
  bool touched_ = false;                    // stage() has begun
  bool prepared_ = false;                   // the folder a preparation staged, as it recorded it
  FileHandle inventory_;                    // the new root's, held from its check until the run ends
  std::string listed_;                      // what it lists
  std::vector<InventoryLine> lines_;
  std::vector<InventoryLine> installedLines_;  // the installed version's inventory, where it has one
  std::vector<FileIdentity> downloadRead_;  // the new root's files that were copied
  std::vector<const InventoryLine*> notRead_;  // the lines whose file was taken from the installed version
  std::vector<Held> held_;
  std::vector<std::wstring> leftBehind_;
};

}  // namespace updater::internal
