#include "sha256.h"

#include <bcrypt.h>

#include <vector>

#include "system_facts.h"

namespace updater::internal {

namespace {

struct Functions {
  decltype(&BCryptOpenAlgorithmProvider) openAlgorithm = nullptr;
  decltype(&BCryptCreateHash) createHash = nullptr;
  decltype(&BCryptHashData) hashData = nullptr;
  decltype(&BCryptFinishHash) finishHash = nullptr;
  decltype(&BCryptDestroyHash) destroyHash = nullptr;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
};

// Loaded once, when the first hash is made; null where the system has none.
const Functions* functions() {
  static const Functions loaded = [] {
    Functions found;
    if (const HMODULE bcrypt = loadSystemLibrary(L"bcrypt.dll")) {
      lookUp(bcrypt, "BCryptOpenAlgorithmProvider", found.openAlgorithm);
      lookUp(bcrypt, "BCryptCreateHash", found.createHash);
      lookUp(bcrypt, "BCryptHashData", found.hashData);
      lookUp(bcrypt, "BCryptFinishHash", found.finishHash);
      lookUp(bcrypt, "BCryptDestroyHash", found.destroyHash);
      if (found.openAlgorithm && found.createHash && found.hashData && found.finishHash && found.destroyHash &&
          found.openAlgorithm(&found.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) {
        found.algorithm = nullptr;
      }
    }
    return found;
  }();
  return loaded.algorithm != nullptr ? &loaded : nullptr;
}

}  // namespace

Sha256::~Sha256() {
  if (hash_ != nullptr) functions()->destroyHash(hash_);
}

DWORD Sha256::start() {
  const Functions* bcrypt = functions();
  if (bcrypt == nullptr) return ERROR_NOT_SUPPORTED;
  if (hash_ != nullptr) bcrypt->destroyHash(hash_);
  hash_ = nullptr;
  return bcrypt->createHash(bcrypt->algorithm, &hash_, object_, sizeof(object_), nullptr, 0, 0) == 0
             ? ERROR_SUCCESS
             : ERROR_NOT_SUPPORTED;
}

DWORD Sha256::add(const void* bytes, DWORD size) {
  return functions()->hashData(hash_, static_cast<PUCHAR>(const_cast<void*>(bytes)), size, 0) == 0 ? ERROR_SUCCESS
                                                                                                    : ERROR_NOT_SUPPORTED;
}

DWORD Sha256::finish(std::string& digest) {
  unsigned char bytes[32];
  const bool finished = functions()->finishHash(hash_, bytes, sizeof(bytes), 0) == 0;
  functions()->destroyHash(hash_);
  hash_ = nullptr;
  digest.clear();
  for (const unsigned char byte : bytes) {
    digest += "0123456789abcdef"[byte >> 4];
    digest += "0123456789abcdef"[byte & 15];
  }
  return finished ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

DWORD hashFile(HANDLE file, std::string& sha256, std::uint64_t& size) {
  std::vector<unsigned char> chunk(65536);
  Sha256 hash;
  DWORD code = hash.start();
  size = 0;
  for (DWORD read = 1; !code && read > 0; size += read) {
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &read, nullptr)) code = GetLastError();
    else code = hash.add(chunk.data(), read);
  }
  return code ? code : hash.finish(sha256);
}

}  // namespace updater::internal
