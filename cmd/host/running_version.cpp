// The folder of the running version, and what a folder given as the new version must not be.
#include "host_internal.h"

#include "layout.h"
#include "paths.h"
#include "system_facts.h"

namespace updater {

using namespace internal;

namespace internal {

std::wstring versionFolderOf(const std::wstring& program, std::string_view manifest) {
  const std::wstring folder = folderOfPath(program);
  const std::wstring named = folderNamedIn(manifest, folder);
  return named.empty() ? folder : joinPath(folder, named);
}

std::wstring newRootInAVersionFolder(const std::wstring& newRoot, const std::wstring& program) {
  const std::wstring folder = folderOfPath(program);
  const std::wstring holding = versionFolderHolding(folder, newRoot);
  if (holding.empty()) return {};
  return L"the new version's folder " + newRoot + L" is inside " + joinPath(folder, holding) +
         L", a version folder of this program, which an update writes or removes";
}

}  // namespace internal

namespace {

// The manifest embedded in the program's own file, which names the folder of its version.
std::string_view ownManifest() {
  const HMODULE program = GetModuleHandleW(nullptr);
  const HRSRC resource = FindResourceW(program, MAKEINTRESOURCEW(1), RT_MANIFEST);
  const HGLOBAL loaded = resource != nullptr ? LoadResource(program, resource) : nullptr;
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  return bytes != nullptr ? std::string_view(bytes, SizeofResource(program, resource)) : std::string_view();
}

}  // namespace

std::wstring internal::namedVersionFolder() {
  const std::wstring folder = folderOfPath(ownExecutablePath());
  const std::wstring named = folderNamedIn(ownManifest(), folder);
  return named.empty() ? std::wstring() : joinPath(folder, named);
}

std::wstring versionFolder() { return versionFolderOf(ownExecutablePath(), ownManifest()); }

}  // namespace updater
