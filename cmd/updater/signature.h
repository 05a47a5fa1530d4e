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

// True when the headers of a program's file (its first bytes) declare an embedded Authenticode
// signature: a non-empty certificate table. Says nothing of whether the signature is valid.
bool declaresEmbeddedSignature(std::string_view headers);

// The file version of a version resource (VS_VERSIONINFO) as its four 16-bit parts, the
// major one highest; none when the resource holds no VS_FIXEDFILEINFO.
std::optional<std::uint64_t> fixedFileVersion(std::string_view versionResource);

// "a.b.c.d".
std::wstring versionText(std::uint64_t version);

// Checks the staged copy, held open as `staged` at `stagedPath`, against the installed version
// at `installed`. An installed version without an embedded signature allows anything. A signed
// one requires a valid signature on the staged copy by the same publisher (the signer's common
// name and organisation), and a file version no older than its own where both files have one.
Error checkNewVersion(std::wstring_view installed, HANDLE staged, std::wstring_view stagedPath);

}  // namespace updater::internal
