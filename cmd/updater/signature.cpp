#include "signature.h"

#include <softpub.h>
#include <wintrust.h>

#include <cstring>

#include "file_ops.h"
#include "handles.h"
#include "process_control.h"
#include "text.h"

namespace updater::internal {

namespace {

std::uint32_t readLittleEndian(std::string_view bytes, size_t offset, size_t size) {
  std::uint32_t value = 0;
  if (offset > bytes.size() || bytes.size() - offset < size) return 0;
  std::memcpy(&value, bytes.data() + offset, size);
  return value;
}

// A program's first bytes: enough for its headers.
std::string_view fileHeaders(std::wstring_view path) {
  static char headers[4096];
  const FileHandle file = openFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
  DWORD read = 0;
  if (!file.valid() || !ReadFile(file.get(), headers, sizeof(headers), &read, nullptr)) read = 0;
  return std::string_view(headers, read);
}

// The file version in a program's version resource, read from the file mapped as data: nothing
// of it runs.
std::optional<std::uint64_t> fileVersionOf(std::wstring_view path) {
  const LoadedModule image(LoadLibraryExW(systemPath(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  const HRSRC resource = image.valid() ? FindResourceW(image.get(), MAKEINTRESOURCEW(1), RT_VERSION) : nullptr;
  const HGLOBAL loaded = resource != nullptr ? LoadResource(image.get(), resource) : nullptr;
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return fixedFileVersion(std::string_view(static_cast<const char*>(data), SizeofResource(image.get(), resource)));
}

// wintrust and crypt32, loaded from the system folder alone: the updater may run from a folder
// where others can put a DLL of the same name.
HMODULE loadSystemLibrary(const wchar_t* name) {
  HMODULE library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A Windows 7 without the search flags refuses them: the file by its full path there.
  if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    library = LoadLibraryExW((systemFolder() + L"\\" + name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return library;
}

template <typename Function>
Function* lookUp(HMODULE library, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(library, name)));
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
    verify = lookUp<LONG WINAPI(HWND, GUID*, LPVOID)>(wintrust, "WinVerifyTrust");
    providerData = lookUp<CRYPT_PROVIDER_DATA* WINAPI(HANDLE)>(wintrust, "WTHelperProvDataFromStateData");
    signer = lookUp<CRYPT_PROVIDER_SGNR* WINAPI(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD)>(
        wintrust, "WTHelperGetProvSignerFromChain");
    certificate = lookUp<CRYPT_PROVIDER_CERT* WINAPI(CRYPT_PROVIDER_SGNR*, DWORD)>(wintrust, "WTHelperGetProvCertFromChain");
    chainPolicy = lookUp<BOOL WINAPI(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA, PCERT_CHAIN_POLICY_STATUS)>(
        crypt32, "CertVerifyCertificateChainPolicy");
    name = lookUp<DWORD WINAPI(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD)>(crypt32, "CertGetNameStringW");
    const bool complete = verify && providerData && signer && certificate && chainPolicy && name;
    return complete ? ERROR_SUCCESS : ERROR_PROC_NOT_FOUND;
  }
};

struct Signature {
  LONG status = TRUST_E_NOSIGNATURE;  // 0: the signature and the signer's chain are valid
  bool hasSigner = false;
  std::wstring commonName;
  std::wstring organisation;
};

std::wstring subjectName(const TrustFunctions& trust, PCCERT_CONTEXT certificate, const char* attribute) {
  wchar_t name[256];
  const DWORD length = trust.name(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(attribute), name, 256);
  return std::wstring(name, length > 0 ? length - 1 : 0);
}

// The embedded signature of the file at `path` (read through `file` where it is not null): its
// signer's names, and whether it is valid. The whole file is hashed; revocation is not checked,
// and nothing is fetched from the network, so that a machine offline can update.
Signature readSignature(const TrustFunctions& trust, std::wstring_view path, HANDLE file) {
  const std::wstring pathText(path);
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
    signature.commonName = subjectName(trust, certificate->pCert, szOID_COMMON_NAME);
    signature.organisation = subjectName(trust, certificate->pCert, szOID_ORGANIZATION_NAME);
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

bool declaresEmbeddedSignature(std::string_view headers) {
  if (readLittleEndian(headers, 0, 2) != 0x5a4d) return false;  // "MZ"
  const std::uint32_t peHeader = readLittleEndian(headers, 0x3c, 4);
  if (readLittleEndian(headers, peHeader, 4) != 0x4550) return false;  // "PE\0\0"
  const size_t optionalHeader = size_t{peHeader} + 24;
  // The data directories follow the optional header's fields, which are longer in a 64-bit program.
  size_t directories = 0;
  switch (readLittleEndian(headers, optionalHeader, 2)) {
    case 0x10b: directories = optionalHeader + 96; break;
    case 0x20b: directories = optionalHeader + 112; break;
    default: return false;
  }
  constexpr size_t kCertificateTable = 4;
  if (readLittleEndian(headers, directories - 4, 4) <= kCertificateTable) return false;
  return readLittleEndian(headers, directories + kCertificateTable * 8 + 4, 4) != 0;
}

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

Error checkNewVersion(std::wstring_view installed, HANDLE staged, std::wstring_view stagedPath) {
  if (!declaresEmbeddedSignature(fileHeaders(installed))) return {};
  TrustFunctions trust;
  if (const DWORD code = trust.load()) return fileError(L"signature", stagedPath, code);

  // The installed version's certificate may have expired since it was signed: only its names count.
  const Signature installedSignature = readSignature(trust, installed, nullptr);
  const Signature newSignature = readSignature(trust, stagedPath, staged);
  if (newSignature.status != 0) return fileError(L"signature", stagedPath, static_cast<DWORD>(newSignature.status));
  // A certificate table with no signer in it names no publisher that anything could match.
  if (!installedSignature.hasSigner) {
    return fileError(L"signature", installed, static_cast<DWORD>(installedSignature.status));
  }
  if (newSignature.commonName != installedSignature.commonName ||
      newSignature.organisation != installedSignature.organisation) {
    return Error(fillMessage(L"publisher %s: \"%s, %s\" is not \"%s, %s\"",
                             {stagedPath, newSignature.commonName, newSignature.organisation,
                              installedSignature.commonName, installedSignature.organisation}));
  }

  const std::optional<std::uint64_t> installedVersion = fileVersionOf(installed);
  const std::optional<std::uint64_t> newVersion = fileVersionOf(stagedPath);
  if (installedVersion && newVersion && *newVersion < *installedVersion) {
    return Error(fillMessage(L"version %s: %s is older than %s",
                             {stagedPath, versionText(*newVersion), versionText(*installedVersion)}));
  }
  return {};
}

}  // namespace updater::internal
