// The kit's download of one large file against a floor: a plain WinHTTP GET of the same file that
// writes it and hashes it with SHA-256 as it lands, the work a checked download must do at the
// least. scripts/bench.sh serves the release with nginx and alternates these with curl.
//   download_timing make <release root> <MiB> <inventory.dll to start from>
//       writes <root>/latest and release 2.0.0.0: this program as its executable, beside its
//       folder with the assembly manifest, large.bin of <MiB> MiB and the inventory
//   download_timing kit <base URL> <new root>     downloadUpdate of 2.0.0.0 into <new root>
//   download_timing floor <URL> <file>            the floor, into <file>
// Each timing prints "<milliseconds> <bytes>".
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "layout.h"
#include "sha256.h"
#include "text.h"
#include "updater/host.h"

using namespace updater::internal;

namespace {

void writeAll(const std::wstring& path, const std::string& content) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
}

std::string sha256Of(const std::string& content) {
  Sha256 hash;
  std::string digest;
  hash.start();
  hash.add(content.data(), static_cast<DWORD>(content.size()));
  hash.finish(digest);
  return digest;
}

std::wstring ownPath() {
  wchar_t path[MAX_PATH];
  return std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
}

int make(const std::wstring& root, int mebibytes, const std::wstring& inventoryTemplate) {
  const std::wstring self = ownPath(), name = self.substr(self.find_last_of(L'\\') + 1);
  const std::wstring stem = name.substr(0, name.size() - 4), folder = stem + L".2.0.0.0";
  const std::wstring release = root + L"\\2.0.0.0", versionFolder = release + L"\\" + folder;
  for (const std::wstring& path : {root, release, versionFolder}) CreateDirectoryW(path.c_str(), nullptr);
  CopyFileW(self.c_str(), (release + L"\\" + name).c_str(), FALSE);
  const std::string manifest = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
                               "<assemblyIdentity type=\"win32\" name=\"" + toUtf8(folder) +
                               "\" version=\"2.0.0.0\" processorArchitecture=\"amd64\"/></assembly>";
  std::string large(static_cast<size_t>(mebibytes) << 20, '\0');
  unsigned value = 12345;
  for (char& c : large) c = static_cast<char>((value = value * 1103515245u + 12345u) >> 24);
  writeAll(versionFolder + L"\\" + folder + L".manifest", manifest);
  writeAll(versionFolder + L"\\large.bin", large);
  const std::string listed = inventoryLine(sha256Of(manifest), manifest.size(), folder + L".manifest") +
                             inventoryLine(sha256Of(large), large.size(), L"large.bin");
  const std::wstring inventory = versionFolder + L"\\inventory.dll";
  CopyFileW(inventoryTemplate.c_str(), inventory.c_str(), FALSE);
  const HANDLE update = BeginUpdateResourceW(inventory.c_str(), FALSE);
  if (update == nullptr ||
      !UpdateResourceW(update, MAKEINTRESOURCEW(10), L"INVENTORY", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                       const_cast<char*>(listed.data()), static_cast<DWORD>(listed.size())) ||
      !EndUpdateResourceW(update, FALSE)) {
    std::printf("cannot write the inventory\n");
    return 1;
  }
  writeAll(root + L"\\latest", "2.0.0.0\n");
  return 0;
}

int floor(const std::wstring& url, const std::wstring& path) {
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
  WinHttpCrackUrl(url.c_str(), 0, 0, &parts);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength), object(parts.lpszUrlPath, parts.dwUrlPathLength);
  const ULONGLONG start = GetTickCount64();
  HINTERNET session = WinHttpOpen(L"floor", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, host.c_str(), parts.nPort, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr, nullptr, nullptr, 0);
  WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0);
  WinHttpReceiveResponse(request, nullptr);
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  std::vector<char> buffer(256 * 1024);
  Sha256 hash;
  hash.start();
  unsigned long long total = 0;
  DWORD read = 0, written = 0;
  while (WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read > 0) {
    WriteFile(file, buffer.data(), read, &written, nullptr);
    hash.add(buffer.data(), read);
    total += read;
  }
  std::string digest;
  hash.finish(digest);
  CloseHandle(file);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  std::printf("%llu %llu\n", GetTickCount64() - start, total);
  return 0;
}

int kit(const std::wstring& base, const std::wstring& newRoot) {
  updater::DownloadOptions options;
  options.allowPlainHttp = true;
  const ULONGLONG start = GetTickCount64();
  const updater::DownloadResult result = updater::downloadUpdate(base, L"2.0.0.0", newRoot, {}, options);
  if (result.outcome != updater::DownloadResult::Outcome::Ready) {
    std::printf("the download failed: %s\n", toUtf8(result.error).c_str());
    return 1;
  }
  std::printf("%llu %llu\n", GetTickCount64() - start, static_cast<unsigned long long>(result.bytes));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  int status = 2;
  if (command == L"make" && argc == 5) status = make(argv[2], _wtoi(argv[3]), argv[4]);
  if (command == L"kit" && argc == 4) status = kit(argv[2], argv[3]);
  if (command == L"floor" && argc == 4) status = floor(argv[2], argv[3]);
  std::fflush(stdout);
  return status;
}
