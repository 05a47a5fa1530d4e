#include "layout.h"

#include <algorithm>

#include "file_ops.h"
#include "folders.h"
#include "paths.h"
#include "system_facts.h"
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

// The value of the attribute `name` of each start tag `element` in `manifest`, where `inside` (an
// element) is "" or encloses the tag: the last `inside` tag before it opens one.
std::vector<std::wstring> attributeOfEach(std::string_view manifest, std::string_view element,
                                          std::string_view inside, std::string_view name) {
  std::vector<std::wstring> values;
  for (size_t at = manifest.find(element); at != std::string_view::npos; at = manifest.find(element, at + 1)) {
    const size_t after = at + element.size();
    if (!startsATag(manifest, at) || after >= manifest.size() || !(isSpace(manifest[after]) || manifest[after] == '/')) {
      continue;
    }
    if (!inside.empty()) {
      const size_t enclosing = manifest.rfind(inside, at);
      if (enclosing == std::string_view::npos || !startsATag(manifest, enclosing)) continue;
    }
    const std::string_view value = attribute(manifest, at, name);
    if (!value.empty()) values.push_back(fromUtf8(value));
  }
  return values;
}

// Adds a hex digit's value to `value`; false for a character that is none.
bool addHexDigit(char c, std::uint64_t& value) {
  const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  value = value << 4 | static_cast<std::uint64_t>(digit);
  return digit >= 0;
}

}  // namespace

std::vector<std::wstring> dependentAssemblies(std::string_view manifest) {
  return attributeOfEach(manifest, "assemblyIdentity", "dependentAssembly", "name");
}

std::vector<std::wstring> assemblyFiles(std::string_view manifest) { return attributeOfEach(manifest, "file", "", "name"); }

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

std::vector<InventoryLine> inventoryLines(std::string_view inventory) {
  std::vector<InventoryLine> lines;
  while (!inventory.empty()) {
    const std::string_view line = takeLine(inventory);
    const size_t size = line.find(' ') + 1, path = line.find(' ', size) + 1;
    if (size != 65 || path == 0 || path <= size + 1 || path + 1 >= line.size() || line.back() != '\n') continue;
    InventoryLine parsed{std::string(line.substr(0, 64)), 0, fromUtf8(line.substr(path, line.size() - path - 1))};
    for (size_t at = size; at + 1 < path && line[at] >= '0' && line[at] <= '9'; ++at) parsed.size = parsed.size * 10 + (line[at] - '0');
    // A path leads to a file inside the folder, or the line is none: never "..", a drive or a stream.
    bool inside = toUtf8(decimal(static_cast<std::int64_t>(parsed.size))) == line.substr(size, path - size - 1);
    for (size_t start = 0; inside && start <= parsed.path.size();) {
      const size_t end = std::min(parsed.path.find(L'\\', start), parsed.path.size());
      inside = isFolderName(std::wstring_view(parsed.path).substr(start, end - start));
      start = end + 1;
    }
    if (inside) lines.push_back(parsed);
  }
  return lines;
}

const InventoryLine* inventoryLineFor(const std::vector<InventoryLine>& lines, std::wstring_view path) {
  for (const InventoryLine& line : lines) {
    if (equalIgnoringCase(line.path, path)) return &line;
  }
  return nullptr;
}

std::vector<std::wstring> installedPathsFor(const InventoryLine& line, const std::vector<InventoryLine>& installed) {
  std::vector<std::wstring> paths;
  if (installed.empty()) paths.push_back(line.path);
  for (const InventoryLine& other : installed) {
    if (other.sha256 != line.sha256 || other.size != line.size) continue;
    if (equalIgnoringCase(other.path, line.path)) {
      paths.insert(paths.begin(), other.path);
    } else {
      paths.push_back(other.path);
    }
  }
  return paths;
}

std::string leftoverLine(const Leftover& leftover) {
  std::wstring line;
  appendHex(line, leftover.identity.volume);
  appendHex(line, leftover.identity.id[0]);
  appendHex(line, leftover.identity.id[1]);
  return toUtf8(line + L' ' + leftover.name + L'\n');
}

std::string preparedLine(const FileIdentity& identity, std::uint64_t written, std::uint64_t size,
                         std::wstring_view relativePath) {
  std::string line = leftoverLine({identity, L""});
  line.resize(48);
  std::wstring time;
  appendHex(time, written);
  return inventoryLine(line + toUtf8(time), size, relativePath);
}

std::vector<Leftover> leftoversIn(std::string_view text) {
  std::vector<Leftover> leftovers;
  while (!text.empty()) {
    const std::string_view line = takeLine(text);
    Leftover leftover;
    std::uint64_t* parts[] = {&leftover.identity.volume, &leftover.identity.id[0], &leftover.identity.id[1]};
    bool valid = line.size() > 50 && line[48] == ' ' && line.back() == '\n';
    for (size_t at = 0; valid && at < 48; ++at) valid = addHexDigit(line[at], *parts[at / 16]);
    if (valid) leftover.name = fromUtf8(line.substr(49, line.size() - 50));
    if (valid && leftover.identity.known() && isFolderName(leftover.name)) leftovers.push_back(leftover);
  }
  return leftovers;
}

std::wstring folderNamedIn(std::string_view manifest, std::wstring_view root) {
  for (const std::wstring& name : dependentAssemblies(manifest)) {
    if (isFolderName(name) && inspect(joinPath(root, name)).kind == EntryKind::Folder) return name;
  }
  return {};
}

bool isVersionFolder(std::wstring_view folder) {
  return inspect(joinPath(folder, assemblyManifestName(lastPartOf(folder)))).kind == EntryKind::File;
}

std::wstring versionFolderHolding(std::wstring_view root, std::wstring_view path) {
  const std::wstring folder = reachedPathOf(root);
  const std::wstring first = firstPartBelow(folder, reachedPathOf(path));
  if (first.empty() || (!isVersionFolder(joinPath(folder, first)) && !first.ends_with(kStagingSuffix))) return {};
  return first;
}

}  // namespace updater::internal
