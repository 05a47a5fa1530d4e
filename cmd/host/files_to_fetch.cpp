// filesToFetch: which files of a new version's folder a download must bring, decided as the
// updater decides which files it takes from the installed version: a file of the running
// version's folder with the listed size and SHA-256, at the same path where the running
// version's inventory lists it so, else wherever it lists that content. Each such file is read
// and hashed: one modified since its install is fetched.
#include "host_internal.h"

#include "error.h"
#include "file_ops.h"
#include "folders.h"
#include "layout.h"
#include "paths.h"
#include "sha256.h"
#include "signature.h"
#include "system_facts.h"
#include "text.h"

namespace updater {

using namespace internal;

namespace {

using Reason = FetchList::Reason;

// The lines of the inventory.dll at `path`, read through `file`; none when it lists nothing.
std::vector<InventoryLine> linesOf(HANDLE file, const std::wstring& path) {
  FileView image;
  if (file == INVALID_HANDLE_VALUE || mapFile(file, path, image)) return {};
  return inventoryLines(inventoryResource(image.bytes()));
}

// The running version's files, each hashed once, when first asked for.
class InstalledFiles {
 public:
  explicit InstalledFiles(std::wstring folder) : folder_(std::move(folder)) {}

  bool has(const std::wstring& path, const InventoryLine& listed) {
    for (const Hashed& file : hashed_) {
      if (equalIgnoringCase(file.path, path)) return file.sha256 == listed.sha256 && file.size == listed.size;
    }
    Hashed file{path, "", 0};
    const FileHandle handle =
        openPlainFile(joinPath(folder_, path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!handle.valid() || hashFile(handle.get(), file.sha256, file.size)) file.sha256.clear();
    hashed_.push_back(file);
    return file.sha256 == listed.sha256 && file.size == listed.size;
  }

 private:
  struct Hashed {
    std::wstring path;
    std::string sha256;  // "" where it cannot be read
    std::uint64_t size;
  };
  std::wstring folder_;
  std::vector<Hashed> hashed_;
};

}  // namespace

PublisherCheck internal::checkAgainstThisProgram(HANDLE file, const std::wstring& path) {
  const std::wstring self = ownExecutablePath();
  const FileHandle program = openFile(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  FileView image;
  if (!program.valid() || mapFile(program.get(), self, image)) {
    return {PublisherCheck::NotMade, L"this program " + self + L" cannot be read: " + systemMessage(GetLastError())};
  }
  if (!declaresEmbeddedSignature(image.bytes())) return {PublisherCheck::Taken, {}};
  const Error error = checkNewVersion(program.get(), self, file, path);
  if (!error) return {PublisherCheck::Taken, {}};
  // Only a check of the file itself can refuse it: one that could not be made names another.
  for (const wchar_t* check : {L"signature ", L"publisher ", L"version "}) {
    if (error.text().starts_with(std::wstring(check) + path + L": ")) return {PublisherCheck::Refused, error.text()};
  }
  return {PublisherCheck::NotMade, error.text()};
}

FetchList filesToFetch(const std::wstring& inventoryPath) {
  FetchList result;
  const auto refuse = [&result](Reason reason, std::wstring error) {
    result.reason = reason;
    result.error = std::move(error);
    return result;
  };
  const std::wstring path = fullPath(inventoryPath);
  const FileHandle inventory = openPlainFile(path, GENERIC_READ, FILE_SHARE_READ);
  if (!inventory.valid()) {
    return refuse(Reason::BadDownload, L"the inventory " + path + L" cannot be read: " + systemMessage(GetLastError()));
  }
  const std::vector<InventoryLine> lines = linesOf(inventory.get(), path);
  if (lines.empty()) return refuse(Reason::BadDownload, L"the inventory " + path + L" lists no file");

  // A signed program takes only what its publisher listed, as the updater will check it.
  if (const PublisherCheck check = checkAgainstThisProgram(inventory.get(), path); check.verdict != PublisherCheck::Taken) {
    if (check.verdict == PublisherCheck::NotMade) {
      return refuse(Reason::Other, L"the inventory " + path + L" could not be checked: " + check.error);
    }
    return refuse(Reason::Untrusted,
                  L"the inventory " + path + L" is not one this program's publisher signed for a newer version: " + check.error);
  }

  // A program without a version folder has nothing the updater would take.
  const std::wstring folder = namedVersionFolder();
  const FileHandle installedInventory =
      folder.empty() ? FileHandle()
                     : openPlainFile(joinPath(folder, kInventoryFile), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  const std::vector<InventoryLine> installed = linesOf(installedInventory.get(), kInventoryFile);
  InstalledFiles files(folder);
  for (const InventoryLine& line : lines) {
    bool have = false;
    if (!folder.empty()) {
      for (const std::wstring& candidate : installedPathsFor(line, installed)) have = have || files.has(candidate, line);
    }
    if (!have) result.files.push_back({line.path, line.size, line.sha256});
  }
  result.listed = true;
  return result;
}

const wchar_t* name(FetchList::Reason reason) noexcept {
  switch (reason) {
    case Reason::None: return L"None";
    case Reason::BadDownload: return L"BadDownload";
    case Reason::Untrusted: return L"Untrusted";
    case Reason::Other: return L"Other";
  }
  return L"?";
}

}  // namespace updater
