// The file replacement step that main.cpp runs, declared here so that tests can reach it.
#pragma once

#include <string_view>

#include "error.h"
#include "file_ops.h"
#include "handles.h"

namespace updater::internal {

// The staged copy of a download: the new file, held open from its creation until it is renamed
// into place or deleted, and the identity of the download it was read from.
struct StagedCopy {
  FileHandle file;  // read, write and delete access; others may only read it
  FileIdentity download;
};

// Copies the content of `source`, which must be a disk file, into a new file at `destination`
// (whatever was there is removed first), and flushes it to the disk. Only the content is copied:
// no time stamps, attributes or security of the source. Nobody else may write, rename or delete
// `destination` while `copy` holds it, and a copy that fails is deleted.
Error copyFile(std::wstring_view source, std::wstring_view destination, StagedCopy& copy);

}  // namespace updater::internal
