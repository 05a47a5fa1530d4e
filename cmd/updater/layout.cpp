/*
 * Reads assembly manifests, and compares folder inventories as text. Manifests are scanned for
 * tags and attributes without an XML parser, and the names found there lead to folders below a
 * root, each known by a manifest named after it. An inventory is a run of lines, one a file, and
 * two of them are compared line by line, so both must be written in the same form. Results are
 * names or readable texts, and an empty one means nothing was found or nothing differs.
 */
#include "layout.h"

#include "file_ops.h"
#include "paths.h"
#include "text.h"

namespace updater::internal {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// True when `at` starts the name of a start tag: after "<" or after "<prefix:".
bool startsATag(std::string_view text, size_t at) {
  // Steps back over a prefix: in "<asm:name" from "n" to "a", just after "<". A slash stops the
  // walk, so the closing tags "</name" and "</asm:name" both give false.
  size_t before = at;
  if (before > 0 && text[before - 1] == ':') {
    while (before > 0 && text[before - 1] != '<' && !isSpace(text[before - 1]) && text[before - 1] != '/') --before;
  }
  return before > 0 && text[before - 1] == '<';
}

// The value of the attribute `name` in the tag that runs from `tag` to its ">".
std::string_view attribute(std::string_view text, size_t tag, std::string_view name) {
  // Without a ">" the length is larger than the text, and substr cuts it to the rest.
  const std::string_view element = text.substr(tag, text.find('>', tag) - tag);
  for (size_t at = element.find(name); at != std::string_view::npos; at = element.find(name, at + 1)) {
    size_t value = at + name.size();
    while (value < element.size() && isSpace(element[value])) ++value;
    // A space must come before the name, so that "name" is not found inside "typename=".
    if (!isSpace(element[at - 1]) || value >= element.size() || element[value] != '=') continue;
    do ++value;
    while (value < element.size() && isSpace(element[value]));
    if (value >= element.size() || (element[value] != '"' && element[value] != '\'')) continue;
    const size_t end = element.find(element[value], value + 1);
    if (end == std::string_view::npos) return {};
    return element.substr(value + 1, end - value - 1);
  }
  return {};
}

// Takes the first line, with its line feed, off `text`.
std::string_view takeLine(std::string_view& text) {
  const size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
  text.remove_prefix(line.size());
  return line;
}

// The path of the inventory line that starts `text`.
std::string_view pathOf(std::string_view text) {
  // The path comes last because it may hold spaces itself: "ab 12 my file.txt" gives "my
  // file.txt". A line with fewer than two spaces is returned whole.
  const std::string_view line = text.substr(0, text.find('\n'));
  const size_t space = line.find(' ', line.find(' ') + 1);
  return space == std::string_view::npos ? line : line.substr(space + 1);
}

}  // namespace

std::vector<std::wstring> dependentAssemblies(std::string_view manifest) {
  constexpr std::string_view kDependency = "dependentAssembly";
  constexpr std::string_view kIdentity = "assemblyIdentity";
  std::vector<std::wstring> names;
  for (size_t at = manifest.find(kIdentity); at != std::string_view::npos; at = manifest.find(kIdentity, at + 1)) {
    if (!startsATag(manifest, at)) continue;
    // Inside a dependency when the last dependentAssembly tag before it opens one.
    const size_t dependency = manifest.rfind(kDependency, at);
    // The manifest's own assemblyIdentity has no such tag before it, and one after
    // "</dependentAssembly>" finds the closing tag; both are passed over.
    if (dependency == std::string_view::npos || !startsATag(manifest, dependency)) continue;
    const std::string_view name = attribute(manifest, at, "name");
    if (!name.empty()) names.push_back(fromUtf8(name));
  }
  return names;
}

bool isFolderName(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." && name.find_first_of(L"\\/:*?\"<>|") == std::wstring_view::npos;
}

std::wstring assemblyManifestName(std::wstring_view folderName) { return std::wstring(folderName) + L".manifest"; }

std::string inventoryLine(std::string_view sha256, std::uint64_t size, std::wstring_view relativePath) {
  std::string line(sha256);
  line += ' ';
  line += toUtf8(decimal(static_cast<std::int64_t>(size)));
  line += ' ';
  line += toUtf8(relativePath);
  line += '\n';
  return line;
}

std::wstring inventoryDifference(std::string_view listed, std::string_view found) {
  // Each line found takes the same line off the list: a folder holds each path once.
  std::string left = "\n" + std::string(listed);
  while (!found.empty()) {
    const std::string_view line = takeLine(found);
    // The line feed put before the list lets a match begin only at a line's start; it is kept when
    // the line is erased, for the line that follows.
    const size_t listedAt = left.find("\n" + std::string(line));
    if (listedAt != std::string::npos) {
      left.erase(listedAt + 1, line.size());
      continue;
    }
    const std::string_view path = pathOf(line);
    // The same path still on the list means the hash or size differs: "aa 5 x" listed and "bb 5 x"
    // found reports x as changed, not as new.
    for (std::string_view rest = std::string_view(left).substr(1); !rest.empty();) {
      if (pathOf(takeLine(rest)) == path) return fromUtf8(path) + L": another size or content than the inventory's";
    }
    return fromUtf8(path) + L": not in the inventory";
  }
  // Just the leading line feed is left when every listed line was found.
  if (left.size() > 1) return fromUtf8(pathOf(std::string_view(left).substr(1))) + L": missing";
  return {};
}

std::wstring folderNamedIn(std::string_view manifest, std::wstring_view root) {
  for (const std::wstring& name : dependentAssemblies(manifest)) {
    // The name is checked before it is joined, since one such as "..\x" would lead out of the
    // root.
    if (isFolderName(name) && isExistingFolder(joinPath(root, name))) return name;
  }
  return {};
}

bool isVersionFolder(std::wstring_view folder) {
  return isExistingFile(joinPath(folder, assemblyManifestName(lastPartOf(folder))));
}

std::wstring versionFolderHolding(std::wstring_view root, std::wstring_view path) {
  const std::wstring first = firstPartBelow(root, path);
  // A folder with the staging suffix counts even without its manifest.
  if (first.empty() || (!isVersionFolder(joinPath(root, first)) && !first.ends_with(kStagingSuffix))) return {};
  return first;
}

}  // namespace updater::internal
