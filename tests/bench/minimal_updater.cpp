// The least a program can do for an update the way updater.exe does it, to time the updater
// against: wait for the host, pause, (for a folder as the new version, stage its version folder
// beside the installed one and rename it: each file of the new root that the installed folder
// has with the same size (the bench makes every changed file another size) and each file the
// new root lacks are hard-linked, the rest copied and flushed, and every staged file is hashed
// once with SHA-256, as a check needs), stage the new file beside the target in 32 KiB chunks and
// flush it, keep the old file as a second name, replace the target in one step, start the new
// version with an event to report through, wait for that report (or its end, 10 s at most),
// remove the backup and the download, and have a hidden cmd delete this program's file. No log,
// no checks, no put-back.
// Usage: minimal_updater <pid> <new_exe_path> <target_exe_path>
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <string>

namespace {

// The name of the one folder in `folder` (the floor knows there is one).
std::wstring onlyFolderIn(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  std::wstring name;
  do {
    const bool isFolder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (isFolder && found.cFileName[0] != L'.') name = found.cFileName;
  } while (name.empty() && FindNextFileW(search, &found));
  FindClose(search);
  return name;
}

// Reads `file` to its end into the hash, or only reads it when `hash` is null.
void hashRest(HANDLE file, BCRYPT_HASH_HANDLE hash, HANDLE copy = INVALID_HANDLE_VALUE) {
  static char chunk[32768];
  DWORD read = 0, written = 0;
  while (ReadFile(file, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    if (hash != nullptr) BCryptHashData(hash, reinterpret_cast<PUCHAR>(chunk), read, 0);
    if (copy != INVALID_HANDLE_VALUE) WriteFile(copy, chunk, read, &written, nullptr);
  }
}

// The SHA-256 of what is read, as a check needs it (the floor keeps no result).
struct Hash {
  Hash() {
    if (algorithm == nullptr) BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  }
  ~Hash() {
    UCHAR digest[32];
    BCryptFinishHash(hash, digest, sizeof(digest), 0);
    BCryptDestroyHash(hash);
  }
  static inline BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

void copyAndFlush(const std::wstring& source, const std::wstring& destination, bool hashed = false) {
  HANDLE from = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE to = CreateFileW(destination.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (hashed) {
    Hash hash;
    hashRest(from, hash.hash, to);
  } else {
    hashRest(from, nullptr, to);
  }
  FlushFileBuffers(to);
  CloseHandle(to);
  CloseHandle(from);
}

void linkAndHash(const std::wstring& installed, const std::wstring& staged) {
  CreateHardLinkW(staged.c_str(), installed.c_str(), nullptr);
  HANDLE file = CreateFileW(staged.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  Hash hash;
  hashRest(file, hash.hash);
  CloseHandle(file);
}

bool sameSize(const std::wstring& path, const WIN32_FIND_DATAW& found) {
  WIN32_FILE_ATTRIBUTE_DATA old;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &old) && old.nFileSizeLow == found.nFileSizeLow &&
         old.nFileSizeHigh == found.nFileSizeHigh;
}

// Stages the files of `source` (no subfolders) at `folder` + ".partial", then renames the staging
// to `folder`: a file that `installed` holds with the same size is linked, any other copied; a file
// of `installed` that `source` lacks (but its manifest and inventory) is linked. Each is hashed.
void stageFolder(const std::wstring& source, const std::wstring& installed, const std::wstring& folder) {
  const std::wstring staging = folder + L".partial";
  CreateDirectoryW(staging.c_str(), nullptr);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((source + L"\\*").c_str(), &found);
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring name = std::wstring(L"\\") + found.cFileName;
    if (sameSize(installed + name, found)) {
      linkAndHash(installed + name, staging + name);
    } else {
      copyAndFlush(source + name, staging + name, true);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  search = FindFirstFileW((installed + L"\\*").c_str(), &found);
  do {
    const std::wstring name = std::wstring(L"\\") + found.cFileName;
    const bool own = name.ends_with(L".manifest") || name == L"\\inventory.dll";
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !own &&
        GetFileAttributesW((source + name).c_str()) == INVALID_FILE_ATTRIBUTES) {
      linkAndHash(installed + name, staging + name);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  MoveFileExW(staging.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
}

// Deletes the files of `folder` (no subfolders), then the folder.
void removeFolder(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc < 4) return 1;
  std::wstring newFile = __wargv[2];
  const std::wstring target = __wargv[3];
  const std::wstring staging = target + L".partial", backup = target + L".bak";
  if (HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(_wtoi(__wargv[1])))) {
    WaitForSingleObject(host, 30000);
    CloseHandle(host);
  }
  Sleep(500);

  // A folder as the new version: its executable, under the target's name, beside the one version
  // folder it holds, which is staged beside the installed one and renamed to its name.
  const std::wstring root = target.substr(0, target.find_last_of(L'\\'));
  std::wstring newRoot, newFolder, oldFolder;
  if (GetFileAttributesW(newFile.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
    newRoot = newFile;
    newFile = newRoot + target.substr(root.size());
    newFolder = onlyFolderIn(newRoot);
    oldFolder = onlyFolderIn(root);
    stageFolder(newRoot + L"\\" + newFolder, root + L"\\" + oldFolder, root + L"\\" + newFolder);
  }

  copyAndFlush(newFile, staging);
  DeleteFileW(backup.c_str());
  CreateHardLinkW(backup.c_str(), target.c_str(), nullptr);
  MoveFileExW(staging.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);

  const wchar_t* eventName = L"Local\\minimal-updater-running";
  HANDLE running = CreateEventW(nullptr, TRUE, FALSE, eventName);
  SetEnvironmentVariableW(L"QUILLMERE_UPDATER_RUNNING_EVENT", eventName);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::wstring commandLine = L"\"" + target + L"\"";
  const std::wstring folder = target.substr(0, target.find_last_of(L'\\'));
  if (!CreateProcessW(target.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      folder.c_str(), &startup, &process)) {
    return 1;
  }
  CloseHandle(process.hThread);
  const HANDLE waited[] = {running, process.hProcess};
  WaitForMultipleObjects(2, waited, FALSE, 10000);
  DeleteFileW(backup.c_str());
  DeleteFileW(newFile.c_str());
  if (!newRoot.empty()) {
    removeFolder(newRoot + L"\\" + newFolder);
    RemoveDirectoryW(newRoot.c_str());
    removeFolder(root + L"\\" + oldFolder);
  }

  wchar_t self[MAX_PATH], system[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  GetSystemDirectoryW(system, MAX_PATH);
  std::wstring removal = L"cmd /d /s /c \"\"" + std::wstring(system) + L"\\ping.exe\" -n 2 127.0.0.1 > nul & del /f /q \"" +
                         self + L"\"\"";
  STARTUPINFOW hidden = {};
  hidden.cb = sizeof(hidden);
  hidden.dwFlags = STARTF_USESHOWWINDOW;
  hidden.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION interpreter = {};
  if (CreateProcessW((std::wstring(system) + L"\\cmd.exe").c_str(), removal.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     system, &hidden, &interpreter)) {
    CloseHandle(interpreter.hThread);
    CloseHandle(interpreter.hProcess);
  }
  CloseHandle(process.hProcess);
  CloseHandle(running);
  return 0;
}
