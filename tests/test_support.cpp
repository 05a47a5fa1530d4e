#include "test_support.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <cstdio>
#include <functional>
#include <iterator>

#include "command_line.h"
#include "environment.h"
#include "error.h"
#include "folders.h"
#include "layout.h"
#include "process_control.h"
#include "sha256.h"
#include "system_facts.h"
#include "text.h"

std::wstring buildFolder() {
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring folder(path, length);
  // Cuts at the last backslash, which is dropped too: `C:\out\tests.exe` gives `C:\out`.
  return folder.substr(0, folder.find_last_of(L'\\'));
}

// Every line a test program writes reaches its output at once: a program killed halfway leaves
// what it wrote, and one that wrote nothing never ran (cmake/wine-run.sh tells those apart).
[[maybe_unused]] const bool kUnbufferedOutput = std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;

bool runsUnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::wstring probeAppPath() { return buildFolder() + L"\\probe_app.exe"; }

StartedProcess startProbeHost(int exitAfterMilliseconds) {
  // The first word is the child's argv[0]. The program path goes separately, so it needs no
  // quoting here.
  return startProcess(probeAppPath(), L"probe_app --exit-after " + std::to_wstring(exitAfterMilliseconds));
}

std::wstring execErrorPrefix(const std::wstring& program) {
  std::wstring text = L"exec: \"";
  for (wchar_t c : program) text += c == L'\\' ? L"\\\\" : std::wstring(1, c);
  return text + L"\": ";
}

ScratchFolder::ScratchFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring root = std::wstring(temp) + L"updater-tests";
  CreateDirectoryW(root.c_str(), nullptr);
  static unsigned counter = 0;
  // Wine numbers processes anew with each of its servers: the time keeps apart what an earlier
  // run of the tests left under the same number.
  path_ = root + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
          L"-" + std::to_wstring(GetTickCount64() % 100000);
  removeTree(path_);
  makeFolder(path_);
}

ScratchFolder::~ScratchFolder() { removeTree(path_); }

void writeFile(const std::wstring& path, const std::string& content) {
  // CREATE_ALWAYS empties an existing file rather than making a new one, so its other hard links
  // show the new content too. Sharing 0 makes this fail while anybody else has the file open, and
  // a read-only file is refused as well.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.valid()) << toUtf8(path);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
}

std::string readFile(const std::wstring& path) {
  // Full sharing lets a test read a log or report that another process still has open for writing.
  // An unreadable file and an empty one both give "", so use fileExists to tell them apart.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string content;
  if (!file.valid()) return content;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) && read > 0) content.append(chunk, read);
  return content;
}

// True for a folder as well as a file.
bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void makeFolder(const std::wstring& path) {
  ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << toUtf8(path) << " error " << GetLastError();
}

void copyExisting(const std::wstring& from, const std::wstring& to) {
  ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << toUtf8(from) << " -> " << toUtf8(to);
}

void copyTree(const std::wstring& from, const std::wstring& to) {
  // A missing `from` yields INVALID_FILE_ATTRIBUTES, whose bits are all set, so it takes the
  // folder path and fails at the search below.
  if (!(GetFileAttributesW(from.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
    copyExisting(from, to);
    return;
  }
  CreateDirectoryW(to.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE) << toUtf8(from);
  do {
    const std::wstring name = found.cFileName;
    // The search also returns the folder itself and its parent; following those would never end.
    if (name != L"." && name != L"..") copyTree(from + L"\\" + name, to + L"\\" + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

bool sameTree(const std::wstring& a, const std::wstring& b) {
  // A file is the same whether or not it is read-only: an update makes a version's files so.
  constexpr DWORD kKind = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const DWORD attributes = GetFileAttributesW(a.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & kKind) != (GetFileAttributesW(b.c_str()) & kKind)) return false;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return readFile(a) == readFile(b);
  std::vector<std::wstring> names[2];
  for (int side = 0; side < 2; ++side) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(((side == 0 ? a : b) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names[side].push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names[side].begin(), names[side].end());
  }
  if (names[0] != names[1]) return false;
  for (const std::wstring& name : names[0]) {
    if (!sameTree(a + L"\\" + name, b + L"\\" + name)) return false;
  }
  return true;
}

std::string unixPath(const std::wstring& path) {
  using WineGetUnixFileName = char*(CDECL*)(const wchar_t*);
  const auto unixFileName = reinterpret_cast<WineGetUnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  const size_t separator = path.find_last_of(L'\\');
  char* folder = unixFileName != nullptr ? unixFileName(path.substr(0, separator).c_str()) : nullptr;
  if (folder == nullptr) return {};
  std::string result = std::string(folder) + "/" + toUtf8(path.substr(separator + 1));
  HeapFree(GetProcessHeap(), 0, folder);
  return result;
}

bool runUnixProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                    const std::function<bool()>& done) {
  std::wstring line = buildCommandLine(program.substr(program.find_last_of(L'\\') + 1), arguments);
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION created = {};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &created)) {
    return false;
  }
  CloseHandle(created.hThread);
  CloseHandle(created.hProcess);
  return waitUntil(done, std::chrono::seconds(10));
}

namespace {

// Removes a link itself, never what it leads to. Wine's own calls cannot: they follow it.
void removeLink(const std::wstring& path) {
  if (!runsUnderWine()) {
    if (!RemoveDirectoryW(path.c_str())) DeleteFileW(path.c_str());
    return;
  }
  const std::string unixName = unixPath(path);
  runUnixProgram(L"Z:\\bin\\rm", {L"-f", fromUtf8(unixName)}, [&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; });
}

}  // namespace

std::vector<std::wstring> namesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (std::wstring_view(found.cFileName) != L"." && std::wstring_view(found.cFileName) != L"..") {
      names.push_back(found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

void removeTree(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Wine gives no final path for a path longer than MAX_PATH (GetFinalPathNameByHandleW fails
  // with ERROR_MORE_DATA whatever the buffer): what it cannot place is taken for what it lists.
  const EntryKind kind = inspect(path).kind;
  const bool placed = !finalPathOf(openEntry(path, FILE_READ_ATTRIBUTES).get()).empty();
  if (kind == EntryKind::Link || (kind == EntryKind::Elsewhere && placed)) {
    removeLink(path);
    return;
  }
  SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(path.c_str());
}

namespace {

void listFiles(const std::wstring& folder, const std::wstring& relative, std::vector<std::wstring>& paths) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\" + relative + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) listFiles(folder, relative + name + L"\\", paths);
    else if (relative + name != L"inventory.dll") paths.push_back(relative + name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

void replaceResource(const std::wstring& path, const wchar_t* type, const wchar_t* name, WORD language,
                     const std::string& content) {
  const HANDLE update = BeginUpdateResourceW(path.c_str(), FALSE);
  ASSERT_NE(update, nullptr) << toUtf8(path);
  ASSERT_TRUE(UpdateResourceW(update, type, name, language, const_cast<char*>(content.data()),
                              static_cast<DWORD>(content.size())));
  ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << toUtf8(path);
}

}  // namespace

std::string inventoryText(const std::wstring& folder) {
  std::vector<std::wstring> paths;
  listFiles(folder, L"", paths);
  std::sort(paths.begin(), paths.end());
  std::string text;
  for (const std::wstring& path : paths) {
    FileHandle file(CreateFileW((folder + L"\\" + path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    std::string sha256;
    std::uint64_t size = 0;
    EXPECT_EQ(hashFile(file.get(), sha256, size), DWORD{ERROR_SUCCESS}) << toUtf8(path);
    text += inventoryLine(sha256, size, path);
  }
  return text;
}

void writeInventory(const std::wstring& folder, const std::string& text) {
  const std::wstring inventory = folder + L"\\inventory.dll";
  DeleteFileW(inventory.c_str());
  const std::string listed = text.empty() ? inventoryText(folder) : text;
  copyExisting(buildFolder() + L"\\layout\\inventory.dll", inventory);
  replaceResource(inventory, MAKEINTRESOURCEW(10), L"INVENTORY", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), listed);
}

void replaceManifest(const std::wstring& path, const std::string& manifest, int id) {
  replaceResource(path, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(id), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), manifest);
}

std::string manifestNaming(const std::vector<std::wstring>& names) {
  std::string manifest = R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)";
  for (const std::wstring& name : names) {
    manifest += R"(<dependency><dependentAssembly><assemblyIdentity type="win32" name=")" + toUtf8(name) +
                R"(" version="2.0.0.0" processorArchitecture="amd64"/></dependentAssembly></dependency>)";
  }
  return manifest + "</assembly>";
}

bool makeLink(const std::wstring& target, const std::wstring& link) {
  if (!runsUnderWine()) {
    constexpr DWORD kAllowUnprivilegedCreate = 0x2;  // developer mode; an administrator needs no flag
    const DWORD flags = (GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags | kAllowUnprivilegedCreate) ||
           CreateSymbolicLinkW(link.c_str(), target.c_str(), flags);
  }
  // Wine makes no links of its own; its ln, a Unix program, runs from a Windows one.
  const std::string from = unixPath(target), to = unixPath(link);
  return !from.empty() && !to.empty() &&
         runUnixProgram(L"Z:\\bin\\ln", {L"-s", fromUtf8(from), fromUtf8(to)},
                        [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

SecondDrive::SecondDrive(const std::wstring& folder) {
  const DWORD drivesInUse = GetLogicalDrives();
  for (wchar_t letter = L'Y'; letter >= L'M' && definedDrive_.empty(); --letter) {
    const std::wstring drive = {letter, L':'};
    // Bit 0 of the mask is A:, so Y: is bit 24. The first letter that is free and can be defined
    // ends the loop.
    if (!(drivesInUse & (1u << (letter - L'A'))) && DefineDosDeviceW(0, drive.c_str(), folder.c_str())) {
      definedDrive_ = drive;
    }
  }
  // A defined letter may still lead nowhere, so its root is tried. If that fails, definedDrive_
  // stays set for the destructor to undo.
  if (!definedDrive_.empty() && fileExists(definedDrive_ + L"\\")) {
    folder_ = definedDrive_;
    return;
  }
  using WineGetUnixFileName = char*(CDECL*)(const wchar_t*);
  const auto unixFileName = reinterpret_cast<WineGetUnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Wine alone exports this function; elsewhere the pointer is null and folder_ stays empty.
  char* unixPath = unixFileName != nullptr ? unixFileName(folder.c_str()) : nullptr;
  if (unixPath == nullptr) return;
  // `/home/me/x` becomes `Z:/home/me/x`, and the loop below turns it into `Z:\home\me\x`. The
  // returned string is on the process heap and must be freed after this copy.
  folder_ = L"Z:" + fromUtf8(unixPath);
  HeapFree(GetProcessHeap(), 0, unixPath);
  for (wchar_t& c : folder_) {
    if (c == L'/') c = L'\\';
  }
  if (!fileExists(folder_)) folder_.clear();
}

SecondDrive::~SecondDrive() {
  if (!definedDrive_.empty()) DefineDosDeviceW(DDD_REMOVE_DEFINITION, definedDrive_.c_str(), nullptr);
}

StartedProcess startProcess(const std::wstring& program, const std::wstring& commandLine,
                            const ProcessOptions& options) {
  std::vector<std::wstring> entries = currentEnvironment();
  for (const auto& [name, value] : options.environment) entries.push_back(name + L"=" + value);
  std::wstring environment = environmentBlock(childEnvironment(entries, environmentVariable(L"SYSTEMROOT")));

  // The child can use the output file only if its handle is inheritable.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  FileHandle output;
  if (!options.outputFile.empty()) {
    // Write sharing lets two overlapping children use one output file, and read sharing lets the
    // test look at it meanwhile. CREATE_ALWAYS drops the output of an earlier run.
    output.reset(CreateFileW(options.outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(output.valid());
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  if (output.valid()) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
  }
  // CreateProcessW may write into the command line, so it gets a copy.
  std::wstring line = commandLine;
  PROCESS_INFORMATION created = {};
  StartedProcess process;
  // Handles are inherited only when output is redirected. The environment block is wide text,
  // which CREATE_UNICODE_ENVIRONMENT must announce.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, output.valid(), CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(),
                      &startup, &created)) {
    // Read at once, since reporting the failure may change the last error.
    const DWORD code = GetLastError();
    ADD_FAILURE() << "cannot start " << toUtf8(program) << ": error " << code;
    noteInternalStartFailure(code);
    return process;
  }
  CloseHandle(created.hThread);
  // While this handle is open, the system gives the process identifier to no other process, even
  // after the process ends.
  process.handle.reset(created.hProcess);
  process.pid = created.dwProcessId;
  return process;
}

void noteInternalStartFailure(DWORD code) {
  if (code == ERROR_INTERNAL_ERROR) std::printf("%s\n", kInternalStartFailureNote);
}

void noteInternalStartFailure(const std::string& text) {
  // A start that failed inside the updater shows up here only as text in its log, so the message
  // is searched for instead of a code.
  if (text.find(toUtf8(systemMessage(ERROR_INTERNAL_ERROR))) != std::string::npos) {
    std::printf("%s\n", kInternalStartFailureNote);
  }
}

DWORD waitForExit(const StartedProcess& process, std::chrono::milliseconds timeout) {
  // A failed wait, such as on the empty handle of a process that never started, also lands here
  // and returns 99.
  if (WaitForSingleObject(process.handle.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "process " << process.pid << " did not exit in time";
    TerminateProcess(process.handle.get(), 99);
    return 99;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.handle.get(), &code);
  return code;
}

// A zero timeout only polls. The handle needs SYNCHRONIZE access; without it the wait fails and
// the process counts as not running.
bool isRunning(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

void endChildrenOf(const StartedProcess& parent) {
  const std::uint64_t parentCreated = processCreationTime(parent.handle.get());
  FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set.
  entry.dwSize = sizeof(entry);
  // The snapshot is fixed when taken and only direct children match, so grandchildren are left
  // alone.
  for (BOOL found = Process32FirstW(snapshot.get(), &entry); found; found = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != parent.pid) continue;
    ProcessHandle child(
        OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!child.valid()) continue;
    // A process keeps the parent identifier it started with, and identifiers are reused: one
    // that is older than `parent` was started by an earlier owner of that identifier.
    if (processCreationTime(child.get()) < parentCreated) continue;
    TerminateProcess(child.get(), 1);
    // TerminateProcess returns before the process is gone, and until then its program file cannot
    // be replaced.
    WaitForSingleObject(child.get(), 5000);
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": a final line feed adds no empty line, and an empty text has
  // no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::map<std::string, std::string> readReport(const std::wstring& path) {
  std::map<std::string, std::string> report;
  for (const std::string& line : splitLines(readFile(path))) {
    const size_t equals = line.find('=');
    // Splits at the first equals sign, so "a=b=c" maps "a" to "b=c". Lines without one are
    // skipped, a repeated key keeps its last value, and an unreadable file gives an empty map.
    if (equals != std::string::npos) report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return report;
}

std::wstring systemMessageAbout(DWORD code, const std::wstring& path) {
  std::wstring message = systemMessage(code);
  if (const size_t insert = message.find(L"%1"); insert != std::wstring::npos) message.replace(insert, 2, path);
  return message;
}

bool trustTestAuthorities() {
  for (const wchar_t* name : {L"root-1.der", L"root-2.der"}) {
    const std::string der = readFile(buildFolder() + L"\\signed\\" + name);
    // An empty result means the file could not be read or holds nothing. Failing on the second
    // certificate leaves the first one in the store.
    if (der.empty() || !CertAddEncodedCertificateToSystemStoreW(
                           L"Root", reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()))) {
      return false;
    }
  }
  return true;
}
