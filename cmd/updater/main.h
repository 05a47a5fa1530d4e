// The file replacement step that main.cpp runs, declared here so that tests can reach it.
#pragma once

#include <string_view>

#include "error.h"

namespace updater::internal {

// Copies the content of `source`, which must be a disk file, into a new file at `destination`
// (whatever was there is removed first), and flushes it to the disk. Only the content is copied: no time
// stamps, attributes or security of the source. Nobody else may write `destination` meanwhile,
// and a copy that fails is deleted.
Error copyFile(std::wstring_view source, std::wstring_view destination);

}  // namespace updater::internal
