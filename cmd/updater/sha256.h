// SHA-256 through the system's own implementation (bcrypt.dll, loaded from the system folder when
// first needed): the hashes a version folder's inventory lists.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace updater::internal {

// One hash in the making (the system's hash object is kept in a buffer of its own, as Windows 7
// wants it).
class Sha256 {
 public:
  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Starts the hash; ERROR_SUCCESS, or why none can be made (bcrypt.dll or its SHA-256 missing).
  DWORD start();
  DWORD add(const void* bytes, DWORD size);
  // The hash of what was added, as 64 lower-case hex digits; the hash is over.
  DWORD finish(std::string& digest);

 private:
  void* hash_ = nullptr;
  unsigned char object_[1024];  // SHA-256's hash object takes a few hundred bytes
};

// The SHA-256 of what `file` holds from where it stands, and its size; ERROR_SUCCESS, or why not.
DWORD hashFile(HANDLE file, std::string& sha256, std::uint64_t& size);

}  // namespace updater::internal
