// The layout of an application that keeps each version's files in a folder of their own beside its
// executable, which names that folder:
//
//   <root>\App.exe                         names its version's folder in its manifest
//   <root>\App.2.0.0.0\App.2.0.0.0.manifest the folder's own assembly manifest
//   <root>\App.2.0.0.0\...                 every other file of that version
//
// What the updater and the kit read of that layout: first as text, then what a folder holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file_ops.h"

namespace updater::internal {

// The file that lists a version folder's files, signed where the application is.
inline constexpr wchar_t kInventoryFile[] = L"inventory.dll";

// Beside the target: the folders of this application's versions that go once nothing names them,
// and what the folder a preparation staged was when it was checked.
inline constexpr wchar_t kLeftoversSuffix[] = L".leftovers";
inline constexpr wchar_t kPreparedSuffix[] = L".prepared";

// The names of the assemblies a manifest depends on, in order: the name of each
// <assemblyIdentity> inside a <dependentAssembly> (with or without a namespace prefix).
std::vector<std::wstring> dependentAssemblies(std::string_view manifest);

// The files an assembly manifest lists: the name of each <file> element (with or without a
// namespace prefix), in order.
std::vector<std::wstring> assemblyFiles(std::string_view manifest);

// True when `name` can only name an entry of a folder: not empty, not "." or "..", and without a
// separator, a drive or a stream (":"), or a wildcard. A manifest may name anything.
bool isFolderName(std::wstring_view name);

// The name of a version folder's own manifest: "<folder name>.manifest".
std::wstring assemblyManifestName(std::wstring_view folderName);

// One line of a version folder's inventory: "<SHA-256, 64 lower-case hex digits> <size in decimal>
// <path relative to the folder, with backslashes>" and a line feed, in UTF-8. An inventory holds one
// line per file, sorted by path (ordinal, by UTF-16 code unit).
std::string inventoryLine(std::string_view sha256, std::uint64_t size, std::wstring_view relativePath);

// How the inventory `found` (made of a staged folder, its lines in any order) differs from `listed`
// (the one it came with): "" when both hold the same lines, otherwise "<relative path>: " and what
// differs, for the first line found that is not listed, or else the first listed line not found.
std::wstring inventoryDifference(std::string_view listed, std::string_view found);

// The lines of an inventory, parsed; a line that is not one (cut short, or with a path that leaves
// the folder: "..", a drive, a stream) is passed over.
struct InventoryLine {
  std::string sha256;
  std::uint64_t size = 0;
  std::wstring path;
};
std::vector<InventoryLine> inventoryLines(std::string_view inventory);
// The line that lists `path` (its case aside); nullptr for none.
const InventoryLine* inventoryLineFor(const std::vector<InventoryLine>& lines, std::wstring_view path);

// Where the installed version, whose inventory lists `installed`, may have the file `line` lists,
// as relative paths in the order to try them: at the same path where its inventory lists it with
// that content (or where it has none), then at every other path its inventory lists with that
// content. Each must still be read to be sure.
std::vector<std::wstring> installedPathsFor(const InventoryLine& line, const std::vector<InventoryLine>& installed);

// A folder of this application's that goes once nothing names it, as the leftovers file beside the
// target lists it: "<volume, 16 hex digits><file id, 32 hex digits> <name>" and a line feed, in UTF-8.
struct Leftover {
  FileIdentity identity;
  std::wstring name;
};
std::string leftoverLine(const Leftover& leftover);

// A file as a prepared folder's record lists it: an inventory line whose first field is the
// file's volume and id (48 hex digits) and its last write (16 hex digits) in place of its SHA-256.
std::string preparedLine(const FileIdentity& identity, std::uint64_t written, std::uint64_t size,
                         std::wstring_view relativePath);
// The leftovers a file lists; a line that is not one (cut short, say) is passed over.
std::vector<Leftover> leftoversIn(std::string_view text);

// --- On the file system

// The version folder that `manifest` (an executable's) names in `root`: the first assembly it
// depends on that is a plain folder there under exactly that name (not a link, a short name or a
// name with a trailing dot); "" when it names none.
std::wstring folderNamedIn(std::string_view manifest, std::wstring_view root);

// True when `folder` is a version folder: it holds its own assembly manifest.
bool isVersionFolder(std::wstring_view folder);

// The name of the folder right below `root` that `path` lies in, where that folder is a version
// folder or one an older updater staged or removed (the staging suffix); "" otherwise. Both are
// compared where the system reaches them, so another drive letter, a link or a short name of
// either changes nothing. An update writes or removes such a folder.
std::wstring versionFolderHolding(std::wstring_view root, std::wstring_view path);

}  // namespace updater::internal
