// Whether a new version may replace the installed one: where the installed version is signed,
// only a version its publisher signed, and not an older one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace updater::internal {

// True when a program's file declares an embedded Authenticode signature: a non-empty
// certificate table. Says nothing of whether the signature is valid.
bool declaresEmbeddedSignature(std::string_view image);

// The version resource (VS_VERSIONINFO, RT_VERSION 1, its first language) of a program's file as
// it is on the disk; empty when it has none.
std::string_view versionResource(std::string_view image);

// An embedded manifest of a program's file: RT_MANIFEST `id` (1 for a program's own, 2 for a DLL's);
// empty when it has none.
std::string_view manifestResource(std::string_view image, std::uint32_t id = 1);

// The resource of type RT_RCDATA named INVENTORY of a program's file; empty when it has none.
std::string_view inventoryResource(std::string_view image);

// The file version of a version resource (VS_VERSIONINFO) as its four 16-bit parts, the
// major one highest; none when the resource holds no VS_FIXEDFILEINFO.
std::optional<std::uint64_t> fixedFileVersion(std::string_view versionResource);

// "a.b.c.d".
std::wstring versionText(std::uint64_t version);

// Who signed a program: the fields of the signer's certificate subject that name the publisher,
// and that a renewal of its certificate keeps. The locality and the organisational unit are left
// out: they change without the publisher changing.
struct Publisher {
  // The common name, organisation, state or province, country, and where an EV certificate
  // carries them, the registration (serial) number and its jurisdiction's locality, state and country.
  static constexpr size_t kFields = 8;
  std::wstring fields[kFields];

  // True when it has a common name or an organisation.
  bool named() const;
};

// True when `candidate` is the publisher `installed`, which must be named: every field equal.
bool samePublisher(const Publisher& installed, const Publisher& candidate);

// "<common name>, <organisation>", then ", <key>=<value>" for each other field that is set.
std::wstring publisherText(const Publisher& publisher);

// Checks the staged copy, held open as `staged` at `stagedPath`, against the installed version,
// held open as `installed` at `installedPath` (INVALID_HANDLE_VALUE where there is none): both
// are read through their handles, and both with read access. An installed version without an
// embedded signature allows anything. A signed one requires a valid signature on the staged copy
// by the same publisher, and a file version no older than its own where both files have one.
// A check that cannot be made fails too, with an error that names the installed version or the
// system's file, not the staged copy.
Error checkNewVersion(HANDLE installed, std::wstring_view installedPath, HANDLE staged, std::wstring_view stagedPath);

}  // namespace updater::internal
