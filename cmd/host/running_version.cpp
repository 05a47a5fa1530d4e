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

std::wstring versionFolder() {
  // The manifest embedded in the program's own file names the folder of its version.
  const HMODULE program = GetModuleHandleW(nullptr);
  const HRSRC resource = FindResourceW(program, MAKEINTRESOURCEW(1), RT_MANIFEST);
  const HGLOBAL loaded = resource != nullptr ? LoadResource(program, resource) : nullptr;
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  const std::string_view manifest =
      bytes != nullptr ? std::string_view(bytes, SizeofResource(program, resource)) : std::string_view();
  return versionFolderOf(ownExecutablePath(), manifest);
}

}  // namespace updater
