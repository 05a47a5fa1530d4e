#include "signature.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstring>
#include <iterator>

#include "file_ops.h"
#include "handles.h"
#include "system_facts.h"
#include "text.h"

namespace updater::internal {

namespace {

std::uint32_t readLittleEndian(std::string_view bytes, size_t offset, size_t size) {
  std::uint32_t value = 0;
  if (offset > bytes.size() || bytes.size() - offset < size) return 0;
  std::memcpy(&value, bytes.data() + offset, size);
  return value;
}

// The offset in a program's file of the optional header's data directories, and how many there
// are; 0 when the headers are not a program's.
struct DataDirectories {
  size_t offset = 0;
  std::uint32_t count = 0;
};
DataDirectories dataDirectories(std::string_view image) {
  if (readLittleEndian(image, 0, 2) != 0x5a4d) return {};  // "MZ"
  const std::uint32_t peHeader = readLittleEndian(image, 0x3c, 4);  // wherever it points
  if (readLittleEndian(image, peHeader, 4) != 0x4550) return {};  // "PE\0\0"
  const size_t optionalHeader = size_t{peHeader} + 24;
  // The directories follow the optional header's fields, which are longer in a 64-bit program.
  switch (readLittleEndian(image, optionalHeader, 2)) {
    case 0x10b: return {optionalHeader + 96, readLittleEndian(image, optionalHeader + 92, 4)};
    case 0x20b: return {optionalHeader + 112, readLittleEndian(image, optionalHeader + 108, 4)};
    default: return {};
  }
}

// The file offset of an address in the loaded image (RVA); 0 where no section holds it in the file.
size_t fileOffsetOf(std::string_view image, std::uint32_t address) {
  const std::uint32_t peHeader = readLittleEndian(image, 0x3c, 4);
  const std::uint32_t sectionCount = readLittleEndian(image, size_t{peHeader} + 6, 2);
  const size_t sections = size_t{peHeader} + 24 + readLittleEndian(image, size_t{peHeader} + 20, 2);
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const size_t section = sections + size_t{i} * 40;
    const std::uint32_t start = readLittleEndian(image, section + 12, 4);
    const std::uint32_t sizeInFile = readLittleEndian(image, section + 16, 4);
    if (address >= start && address - start < sizeInFile) {
      return size_t{readLittleEndian(image, section + 20, 4)} + (address - start);
    }
  }
  return 0;
}

// Which entry of a resource directory: a numbered one, or where `name` is set, a named one.
struct ResourceKey {
  std::uint32_t id = 0;
  std::wstring_view name;
};

// True when the named entry's name (at `nameOffset` from the resource section's start `root`: a
// 16-bit length, then UTF-16) is `name`.
bool resourceNameIs(std::string_view image, size_t root, std::uint32_t nameOffset, std::wstring_view name) {
  const size_t at = root + nameOffset;
  if (readLittleEndian(image, at, 2) != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (readLittleEndian(image, at + 2 + i * 2, 2) != name[i]) return false;
  }
  return true;
}

// The entry for `key` in the resource directory at `directory` (an offset from the resource
// section's start `root`), or its first entry where there is no key: what it points to,
// relative to `root`; none when it has no such entry.
std::optional<std::uint32_t> resourceEntry(std::string_view image, size_t root, size_t directory,
                                           const ResourceKey* key) {
  constexpr std::uint32_t kNamed = 0x80000000;
  const std::uint32_t named = readLittleEndian(image, root + directory + 12, 2);
  const std::uint32_t numbered = readLittleEndian(image, root + directory + 14, 2);
  for (std::uint32_t i = 0; i < named + numbered; ++i) {
    const size_t entry = root + directory + 16 + size_t{i} * 8;
    if (entry + 8 > image.size()) return {};
    const std::uint32_t id = readLittleEndian(image, entry, 4);
    const bool found = key == nullptr ||
                       (key->name.empty() ? i >= named && id == key->id
                                          : i < named && resourceNameIs(image, root, id & ~kNamed, key->name));
    if (found) return readLittleEndian(image, entry + 4, 4);
  }
  return {};
}

// A resource of a program's file as it is on the disk: of `type`, with `key`, its first language.
std::string_view programResource(std::string_view image, std::uint32_t type, const ResourceKey& key) {
  constexpr std::uint32_t kResourceTable = 2;
  constexpr std::uint32_t kSubdirectory = 0x80000000;
  const DataDirectories directories = dataDirectories(image);
  if (directories.offset == 0 || directories.count <= kResourceTable) return {};
  const size_t root = fileOffsetOf(image, readLittleEndian(image, directories.offset + kResourceTable * 8, 4));
  if (root == 0) return {};
  // Three levels: the type, the name, then the first language there is.
  const ResourceKey typeKey = {type, {}};
  size_t directory = 0;  // the root's own
  for (const ResourceKey* level : {&typeKey, &key}) {
    const std::optional<std::uint32_t> entry = resourceEntry(image, root, directory, level);
    if (!entry || !(*entry & kSubdirectory)) return {};
    directory = *entry & ~kSubdirectory;
  }
  const std::optional<std::uint32_t> entry = resourceEntry(image, root, directory, nullptr);
  if (!entry || (*entry & kSubdirectory)) return {};
  const size_t data = fileOffsetOf(image, readLittleEndian(image, root + *entry, 4));
  const std::uint32_t size = readLittleEndian(image, root + *entry + 4, 4);
  if (data == 0 || data > image.size() || image.size() - data < size) return {};
  return image.substr(data, size);
}

// The system's functions that check a signature. They stay loaded until the updater exits.
struct TrustFunctions {
  decltype(&WinVerifyTrust) verify = nullptr;
  decltype(&WTHelperProvDataFromStateData) providerData = nullptr;
  decltype(&WTHelperGetProvSignerFromChain) signer = nullptr;
  decltype(&WTHelperGetProvCertFromChain) certificate = nullptr;
  decltype(&CertVerifyCertificateChainPolicy) chainPolicy = nullptr;
  decltype(&CertGetNameStringW) name = nullptr;

  // ERROR_SUCCESS, or why the functions cannot be had.
  DWORD load() {
    const HMODULE wintrust = loadSystemLibrary(L"wintrust.dll");
    const HMODULE crypt32 = wintrust != nullptr ? loadSystemLibrary(L"crypt32.dll") : nullptr;
    if (crypt32 == nullptr) return GetLastError();
    lookUp(wintrust, "WinVerifyTrust", verify);
    lookUp(wintrust, "WTHelperProvDataFromStateData", providerData);
    lookUp(wintrust, "WTHelperGetProvSignerFromChain", signer);
    lookUp(wintrust, "WTHelperGetProvCertFromChain", certificate);
    lookUp(crypt32, "CertVerifyCertificateChainPolicy", chainPolicy);
    lookUp(crypt32, "CertGetNameStringW", name);
    const bool complete = verify && providerData && signer && certificate && chainPolicy && name;
    return complete ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND;
  }
};

struct Signature {
  LONG status = TRUST_E_NOSIGNATURE;  // 0: the signature and the signer's chain are valid
  bool hasSigner = false;
  Publisher publisher;
};

std::wstring subjectName(const TrustFunctions& trust, PCCERT_CONTEXT certificate, const char* attribute) {
  wchar_t name[256];
  const DWORD length = trust.name(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(attribute), name, 256);
  return std::wstring(name, length > 0 ? length - 1 : 0);
}

// The attributes of a certificate's subject that Publisher holds, in its order.
constexpr const char* kPublisherAttributes[] = {
    szOID_COMMON_NAME,         szOID_ORGANIZATION_NAME, szOID_STATE_OR_PROVINCE_NAME, szOID_COUNTRY_NAME,
    szOID_DEVICE_SERIAL_NUMBER,  // the registration number in an EV certificate
    "1.3.6.1.4.1.311.60.2.1.1",  // the jurisdiction of that registration: its locality,
    "1.3.6.1.4.1.311.60.2.1.2",  // state or province,
    "1.3.6.1.4.1.311.60.2.1.3",  // and country
};
static_assert(std::size(kPublisherAttributes) == Publisher::kFields);

// The embedded signature of the file at `path`, read through `file`: its
// signer's names, and whether it is valid. The whole file is hashed; revocation is not checked,
// and nothing is fetched from the network, so that a machine offline can update.
Signature readSignature(const TrustFunctions& trust, std::wstring_view path, HANDLE file) {
  const std::wstring pathText = systemPath(path);  // where the system does not take long paths as they are
  LARGE_INTEGER start = {};
  SetFilePointerEx(file, start, nullptr, FILE_BEGIN);  // the check reads from where the handle stands
  WINTRUST_FILE_INFO fileInfo = {sizeof(fileInfo), pathText.c_str(), file, nullptr};
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_DATA data = {};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  const HWND noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);  // nobody to ask

  Signature signature;
  signature.status = trust.verify(noWindow, &action, &data);
  CRYPT_PROVIDER_DATA* provider = trust.providerData(data.hWVTStateData);
  CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? trust.signer(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* certificate = signer != nullptr ? trust.certificate(signer, 0) : nullptr;
  if (certificate != nullptr && certificate->pCert != nullptr) {
    signature.hasSigner = true;
    for (size_t i = 0; i < Publisher::kFields; ++i) {
      signature.publisher.fields[i] = subjectName(trust, certificate->pCert, kPublisherAttributes[i]);
    }
  }
  // Some systems (Wine) pass a chain that ends in no trusted root: the chain is judged here too.
  if (signature.status == 0) {
    CERT_CHAIN_POLICY_PARA parameters = {sizeof(parameters), 0, nullptr};
    CERT_CHAIN_POLICY_STATUS policy = {sizeof(policy), 0, 0, 0, nullptr};
    if (signer == nullptr || signer->pChainContext == nullptr) {
      signature.status = CERT_E_CHAINING;
    } else if (!trust.chainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, signer->pChainContext, &parameters, &policy)) {
      signature.status = static_cast<LONG>(GetLastError());
    } else {
      signature.status = static_cast<LONG>(policy.dwError);
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  trust.verify(noWindow, &action, &data);
  return signature;
}

}  // namespace

bool declaresEmbeddedSignature(std::string_view image) {
  constexpr std::uint32_t kCertificateTable = 4;
  const DataDirectories directories = dataDirectories(image);
  if (directories.offset == 0 || directories.count <= kCertificateTable) return false;
  return readLittleEndian(image, directories.offset + kCertificateTable * 8 + 4, 4) != 0;
}

std::string_view versionResource(std::string_view image) { return programResource(image, 16, {1, {}}); }

std::string_view manifestResource(std::string_view image, std::uint32_t id) { return programResource(image, 24, {id, {}}); }

std::string_view inventoryResource(std::string_view image) { return programResource(image, 10, {0, L"INVENTORY"}); }

std::optional<std::uint64_t> fixedFileVersion(std::string_view versionResource) {
  // VS_VERSIONINFO: three 16-bit fields, L"VS_VERSION_INFO" and padding to 32 bits, then
  // VS_FIXEDFILEINFO: its signature, its structure version, the file version's two halves.
  constexpr size_t kFixedInfo = 40;
  constexpr size_t kFixedInfoSize = 52;
  if (readLittleEndian(versionResource, 2, 2) < kFixedInfoSize ||
      readLittleEndian(versionResource, kFixedInfo, 4) != 0xfeef04bd ||
      versionResource.size() < kFixedInfo + kFixedInfoSize) {
    return {};
  }
  return std::uint64_t{readLittleEndian(versionResource, kFixedInfo + 8, 4)} << 32 |
         readLittleEndian(versionResource, kFixedInfo + 12, 4);
}

std::wstring versionText(std::uint64_t version) {
  std::wstring text;
  for (int shift = 48; shift >= 0; shift -= 16) {
    text += decimal(static_cast<std::int64_t>((version >> shift) & 0xffff));
    text += L'.';
  }
  text.pop_back();
  return text;
}

bool Publisher::named() const { return !fields[0].empty() || !fields[1].empty(); }

bool samePublisher(const Publisher& installed, const Publisher& candidate) {
  if (!installed.named()) return false;  // an empty name stands for nobody
  for (size_t i = 0; i < Publisher::kFields; ++i) {
    if (installed.fields[i] != candidate.fields[i]) return false;
  }
  return true;
}

std::wstring publisherText(const Publisher& publisher) {
  // The common name and organisation as they are, then each other field that is set, by its key.
  constexpr const wchar_t* kKeys[] = {L"", L"", L"ST=", L"C=", L"serialNumber=", L"jurisdictionL=",
                                      L"jurisdictionST=", L"jurisdictionC="};
  std::wstring text = publisher.fields[0] + L", " + publisher.fields[1];
  for (size_t i = 2; i < Publisher::kFields; ++i) {
    if (!publisher.fields[i].empty()) text += L", " + (kKeys[i] + publisher.fields[i]);
  }
  return text;
}

Error checkNewVersion(HANDLE installed, std::wstring_view installedPath, HANDLE staged, std::wstring_view stagedPath) {
  if (installed == INVALID_HANDLE_VALUE) return {};  // nothing installed to compare with
  // Both files are read through the handles held: what is checked is what is there.
  FileView installedImage, stagedImage;
  if (Error error = mapFile(installed, installedPath, installedImage)) return error;
  if (!declaresEmbeddedSignature(installedImage.bytes())) return {};
  if (Error error = mapFile(staged, stagedPath, stagedImage)) return error;
  TrustFunctions trust;
  if (const DWORD code = trust.load()) return fileError(L"load", L"wintrust.dll", code);

  // The installed version's certificate may have expired since it was signed: only its names count.
  const Signature installedSignature = readSignature(trust, installedPath, installed);
  const Signature newSignature = readSignature(trust, stagedPath, staged);
  // A certificate table with no signer in it names no publisher that anything could match.
  if (!installedSignature.hasSigner) {
    return fileError(L"signature", installedPath, static_cast<DWORD>(installedSignature.status));
  }
  if (!installedSignature.publisher.named()) {
    return filledError(L"publisher %s: its signer's certificate names nobody", {installedPath});
  }
  if (newSignature.status != 0) return fileError(L"signature", stagedPath, static_cast<DWORD>(newSignature.status));
  if (!samePublisher(installedSignature.publisher, newSignature.publisher)) {
    return filledError(L"publisher %s: \"%s\" is not \"%s\"", {stagedPath, publisherText(newSignature.publisher),
                                                                       publisherText(installedSignature.publisher)});
  }

  const std::optional<std::uint64_t> installedVersion = fixedFileVersion(versionResource(installedImage.bytes()));
  const std::optional<std::uint64_t> newVersion = fixedFileVersion(versionResource(stagedImage.bytes()));
  if (installedVersion && newVersion && *newVersion < *installedVersion) {
    return filledError(L"version %s: %s is older than %s",
                             {stagedPath, versionText(*newVersion), versionText(*installedVersion)});
  }
  return {};
}

}  // namespace updater::internal
