// The folder of an application's version, beside its executable (see layout.h): finding the one an
// executable names, staging a new one beside the installed one, checking it against its
// inventory, and removing the ones nothing names any more.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "layout.h"

namespace updater::internal {

// The file that lists a version folder's files, signed where the application is.
inline constexpr wchar_t kInventoryFile[] = L"inventory.dll";

// The version folder that a program's file (`image`, its bytes) names in `root`: the first assembly
// its manifest depends on that is a folder there; "" when it names none.
std::wstring namedVersionFolder(std::string_view image, std::wstring_view root);

// Stages the version folder `source` at `staging`, a new folder: each file that is byte for byte
// the file at the same relative path in `installed` ("" for none) becomes a hard link of that file,
// taking neither a copy nor disk space; every other file is copied and flushed. A staging that
// fails removes what it made.
Error stageVersionFolder(std::wstring_view source, std::wstring_view installed, std::wstring_view staging);

// What `folder` holds, as the lines of an inventory (layout.h) in the order the folder lists its
// files: every file but `leftOut` at its top.
Error inventoryOf(std::wstring_view folder, std::wstring_view leftOut, std::string& inventory);

// Deletes `folder` and everything in it, its entry `manifest` last; a link in it goes, never what
// it leads to.
Error removeTree(std::wstring_view folder, std::wstring_view manifest);

// Removes the version folder `folder` and everything in it, whole or not at all: it is renamed to
// `aside` first (a folder holding a file in use cannot be renamed on Windows), then deleted from
// there, its assembly manifest last. A deletion cut short leaves what is left at `aside`.
Error removeFolderWhole(std::wstring_view folder, std::wstring_view aside);

// The places of an update of a whole application.
struct VersionFolders {
  std::wstring target;         // <root>\App.exe, the executable that names the installed version's folder
  std::wstring backup;         // the target's backup, which may name the old version's folder
  std::wstring root;           // the target's folder
  std::wstring newRoot;        // the new version: its executable (under the target's name) beside its folder
  std::wstring newFolderName;  // the version folder the new executable names; "" for none
};

// True when the new root is in a version folder beside the target (or in a staging one): an update
// would write or remove the folder it reads.
bool isInAVersionFolderHere(const VersionFolders& folders);

// Stages the version folder that the new executable (`newExecutable`, its bytes) names in the new
// root beside the installed version's, and renames it to its own name once it is whole; sets
// `newFolderName`. What an earlier run left under those names goes first. Nothing is staged where
// the new executable names a folder that the target or its backup names already: that folder is
// never written, and is checked instead.
Error stageNewVersionFolder(VersionFolders& folders, std::string_view newExecutable);

// Checks the new version's folder against its inventory (inventory.dll, a resource-only DLL).
// Where the installed version (held open as `installed`, INVALID_HANDLE_VALUE for none) is signed,
// the inventory must be there, signed as the new executable must be, of the new executable's file
// version, and list exactly the folder's files; where it is not, an inventory that is there must
// list them. A folder that the target or its backup named already must hold exactly the new
// root's files. An application whose target names a version folder cannot be given a new
// executable that names none in the new root.
Error checkNewVersionFolder(const VersionFolders& folders, HANDLE installed, std::string_view newExecutable);

// The new version's folder once nothing names it (the update failed and the old version is back).
void removeNewVersionFolder(const VersionFolders& folders);

// After a success: what the update took from the new root, the new root where that leaves it
// empty, and every version folder beside the target that the new version does not name, each
// whole; one that something still uses stays for a later run.
void removeWhatNoVersionNames(const VersionFolders& folders);

}  // namespace updater::internal
