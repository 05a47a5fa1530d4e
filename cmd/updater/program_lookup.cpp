/*
 * Turns a program name into the path of the file to start, or into an error that says why there is
 * none. resolveProgram takes one of two routes: a name with a colon or separator is checked where
 * it points, while a bare name is tried in the current directory and then along PATH. Both routes
 * test candidates through findExecutable with the extensions parsed from PATHEXT. The environment
 * is read only in programSearchFromEnvironment, so the search works on the values it is handed.
 */
#include "program_lookup.h"

#include <windows.h>

#include "environment.h"
#include "file_ops.h"
#include "paths.h"
#include "text.h"

namespace {

constexpr wchar_t kNotFoundInPath[] = L"executable file not found in %PATH%";
constexpr wchar_t kFileDoesNotExist[] = L"file does not exist";
constexpr wchar_t kFoundRelative[] = L"cannot run executable found relative to current directory";

// A colon counts too, so "C:tool" is not bare. An empty name is bare, which lets resolveProgram
// read program[0] on the other branch.
bool isBareName(std::wstring_view program) { return program.find_first_of(L":\\/") == std::wstring_view::npos; }

std::wstring lowerCase(std::wstring text) {
  const int length = static_cast<int>(text.size());
  if (length > 0) {
    // The invariant locale keeps the result independent of the user's language, and plain
    // lower-casing may write over its own input.
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length, text.data(), length, nullptr, nullptr, 0);
  }
  return text;
}

// The candidate itself when it has an extension and names a file, else the first file that
// the candidate with an extension of the list appended names; "" when there is none.
std::wstring findExecutable(const std::wstring& candidate, const std::vector<std::wstring>& extensions) {
  if (hasExtension(candidate) && isExistingFile(candidate)) return candidate;
  for (const std::wstring& extension : extensions) {
    if (isExistingFile(candidate + extension)) return candidate + extension;
  }
  return {};
}

bool hasListedExtension(std::wstring_view path, const std::vector<std::wstring>& extensions) {
  for (const std::wstring& extension : extensions) {
    // The path must be longer than the extension, so substr never starts before the beginning.
    if (path.size() > extension.size() && equalIgnoringCase(path.substr(path.size() - extension.size()), extension)) {
      return true;
    }
  }
  return false;
}

Error execError(std::wstring_view program, std::wstring_view reason) {
  std::wstring text = L"exec: \"";
  // Backslashes are doubled inside the quotes: C:\a is shown as C:\\a.
  for (wchar_t c : program) {
    if (c == L'\\') text += L'\\';
    text += c;
  }
  text += L"\": ";
  text += reason;
  return Error(std::move(text));
}

}  // namespace

ProgramSearch programSearchFromEnvironment() {
  // The order must follow ProgramSearch's fields: the first two are both strings, so swapping them
  // would still compile.
  return {environmentVariable(L"PATHEXT"), environmentVariable(L"PATH"),
          hasEnvironmentVariable(L"NoDefaultCurrentDirectoryInExePath")};
}

std::vector<std::wstring> executableExtensions(std::wstring_view pathext) {
  std::vector<std::wstring> extensions;
  for (size_t start = 0; start <= pathext.size();) {
    size_t end = pathext.find(L';', start);
    if (end == std::wstring_view::npos) end = pathext.size();
    std::wstring item = lowerCase(std::wstring(pathext.substr(start, end - start)));
    if (!item.empty()) extensions.push_back(item[0] == L'.' ? item : L"." + item);
    start = end + 1;
  }
  if (extensions.empty()) return {L".com", L".exe", L".bat", L".cmd"};
  return extensions;
}

std::vector<std::wstring> splitPathList(std::wstring_view path) {
  std::vector<std::wstring> entries;
  std::wstring entry;
  bool quoted = false;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The index one past the end acts as a last separator, so the final entry is stored even after
    // an unclosed quote. "C:\a;b";D:\c gives C:\a;b and D:\c.
    if (i == path.size() || (path[i] == L';' && !quoted)) {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
    } else if (path[i] == L'"') {
      quoted = !quoted;
    } else {
      entry += path[i];
    }
  }
  return entries;
}

Error resolveProgram(std::wstring_view program, std::wstring_view workingDirectory, const ProgramSearch& search,
                     std::wstring& resolved) {
  const std::vector<std::wstring> extensions = executableExtensions(search.pathext);
  const std::wstring name(program);

  if (!isBareName(program)) {
    // Accepted without looking at the disk, so a missing file is not reported here.
    if (isAbsolutePath(program) && hasListedExtension(program, extensions)) {
      resolved = name;
      return {};
    }
    // "C:tool" and "\tool" count as not relative and are tried as they stand; "sub\tool" is joined
    // to the working directory.
    const bool relative = volumeNameLength(program) == 0 && !isPathSeparator(program[0]);
    resolved = findExecutable(relative ? joinPath(workingDirectory, program) : name, extensions);
    if (!resolved.empty()) return {};
    return execError(program, hasExtension(program) ? kFileDoesNotExist : kNotFoundInPath);
  }

  if (program.empty() || program == L"." || program == L"..") return execError(program, kNotFoundInPath);

  // A file found in the current directory, or through a relative PATH entry, may have been
  // planted there: it runs only if the first absolute PATH entry that has the name finds the same file.
  std::wstring relativeHit = search.skipCurrentDirectory ? L"" : findExecutable(name, extensions);
  for (const std::wstring& folder : splitPathList(search.path)) {
    const std::wstring hit = findExecutable(joinPath(folder, name), extensions);
    if (hit.empty()) continue;
    if (!isAbsolutePath(folder)) {
      if (relativeHit.empty()) relativeHit = hit;
      continue;
    }
    // The first absolute hit decides: a different file ends the search with nothing resolved, and
    // the same file is returned by its absolute path, not the relative one.
    if (!relativeHit.empty() && !isSameFile(relativeHit, hit)) break;
    resolved = hit;
    return {};
  }
  return execError(program, relativeHit.empty() ? kNotFoundInPath : kFoundRelative);
}
