// A host application that updates itself through the host kit, in several versions, each in the
// version-folder layout: App.exe beside App.<N>.0.0.0\, which holds its DLL (demo_core.dll), a
// plugin it loads from plugins\, a data file, the MinGW-w64 runtime and its updater.exe.
//
//   App.exe                        says what takeLastUpdate() told it, how long the call took, and
//                                  where each of its parts came from
//   App.exe --update-to FOLDER     the same, then starts the update to FOLDER (the new version
//                                  unpacked: App.exe beside its version folder) and exits at once
//   App.exe --update-to FOLDER MS  the same, but stays MS milliseconds before it exits
//   App.exe --update-from URL DOWNLOADS
//                                  looks for a newer release at URL (a release folder on a web
//                                  server), downloads what this version lacks of it into
//                                  DOWNLOADS\<version>, prepares it while it runs, then starts the
//                                  update and exits: what an application does in the background
// Built as DEMO_VERSION 0, it is a broken build that crashes at its start; built with DEMO_HANGS,
// one that hangs at its start, before it could report that it runs.
//
// It says it by appending lines to demo-output.txt beside itself (or to %DEMO_OUTPUT%): a new
// version is started with no console to print to.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/host.h"

extern "C" __declspec(dllimport) const wchar_t* demoCoreVersion();

namespace {

std::wstring ownFolder() {
  wchar_t path[MAX_PATH * 4];
  const std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH * 4));
  return self.substr(0, self.find_last_of(L'\\'));
}

}  // namespace

// An application's own helper with the name and signature of one the kit uses inside: the kit
// keeps its own in a namespace, so both link.
std::string toUtf8(std::wstring_view text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

namespace {

void say(const std::wstring& text) {
  // %DEMO_OUTPUT% when set: the story also makes the application's folder one nobody can write.
  wchar_t chosen[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"DEMO_OUTPUT", chosen, MAX_PATH);
  const std::wstring path = length > 0 && length < MAX_PATH ? std::wstring(chosen, length) : ownFolder() + L"\\demo-output.txt";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string bytes = toUtf8(text + L"\n");
  DWORD written;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::wstring moduleFile(HMODULE module) {
  wchar_t path[MAX_PATH * 4];
  return std::wstring(path, GetModuleFileNameW(module, path, MAX_PATH * 4));
}

// Where each part of the running version came from: the loader took its DLL, and the program its
// plugin and its data, from the folder of the version that App.exe names.
void sayParts() {
  const std::wstring folder = updater::versionFolder();
  say(L"  its folder: " + folder);
  say(L"  demo_core.dll " + std::wstring(demoCoreVersion()) + L" from " + moduleFile(GetModuleHandleW(L"demo_core.dll")));
  const HMODULE plugin = LoadLibraryW((folder + L"\\plugins\\demo_plugin.dll").c_str());
  const auto pluginVersion =
      plugin != nullptr ? reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(plugin, "demoPluginVersion")))
                        : nullptr;
  say(L"  plugins\\demo_plugin.dll " +
      (pluginVersion != nullptr ? std::to_wstring(pluginVersion()) + L" from " + moduleFile(plugin) : L"missing"));
  say(L"  libstdc++-6.dll from " + moduleFile(GetModuleHandleW(L"libstdc++-6.dll")));
}

std::wstring megabytes(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes + 50'000) / 100'000;
  return std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + L" MB";
}

// From "is there a newer version?" to the update's start: find, download, prepare, start. The
// demo serves its releases on the loopback by plain http; a real application's use https.
int updateFrom(const std::wstring& version, const std::wstring& baseUrl, const std::wstring& downloads) {
  updater::DownloadOptions options;
  options.allowPlainHttp = true;
  const ULONGLONG asked = GetTickCount64();
  const updater::FindResult found = updater::findUpdate(baseUrl, options);
  if (found.outcome != updater::FindResult::Outcome::Newer) {
    say(version + L" found no newer version at " + baseUrl + L" (" + updater::name(found.outcome) + L") " + found.error);
    return found.outcome == updater::FindResult::Outcome::Newest ? 0 : 1;
  }
  say(version + L" found version " + found.version + L" at " + baseUrl);
  const std::wstring newRoot = downloads + L"\\" + found.version;
  int told = -1;
  const updater::DownloadResult downloaded = updater::downloadUpdate(
      baseUrl, found.version, newRoot,
      [&](std::uint64_t done, std::uint64_t total) {
        const int quarter = total > 0 ? static_cast<int>(done * 4 / total) : 0;
        if (quarter != told) say(L"  downloading: " + megabytes(done) + L" of " + megabytes(total));
        told = quarter;
        return true;
      },
      options);
  if (downloaded.outcome != updater::DownloadResult::Outcome::Ready) {
    say(L"  the download failed (" + std::wstring(updater::name(downloaded.outcome)) + L"): " + downloaded.error);
    return 1;
  }
  say(L"  downloaded " + std::to_wstring(downloaded.bytes) + L" bytes, what this version lacks of the release, " +
      std::to_wstring(GetTickCount64() - asked) + L" ms after it asked for the newest version");
  const updater::PrepareResult prepared = updater::prepareUpdate(newRoot);
  if (!prepared.ready) {
    say(L"  the preparation failed (" + std::wstring(updater::name(prepared.failure)) + L"): " + prepared.error);
    return 1;
  }
  say(L"  prepared: " + prepared.lines.back());
  const updater::StartResult started = updater::startUpdate(newRoot);
  say(started.started ? version + L" starts the update to " + newRoot + L" and exits"
                      : version + L" cannot update (" + updater::name(started.reason) + L"): " + started.error);
  return started.started ? 0 : 1;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (DEMO_VERSION == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 0;  // a broken build
  }
#ifdef DEMO_HANGS
  Sleep(INFINITE);  // a broken build: a deadlock before its window shows
#endif
  const std::wstring version = L"version " + std::to_wstring(DEMO_VERSION);

  // Once the program is up (it has no window): it tells an updater that started it that it runs,
  // and learns how the last update went.
  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&before);
  const updater::LastUpdate last = updater::takeLastUpdate();
  QueryPerformanceCounter(&after);
  const long long microseconds = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
  switch (last.outcome) {
    case updater::LastUpdate::Outcome::None: say(version + L" running; no update to report"); break;
    case updater::LastUpdate::Outcome::Succeeded: say(version + L" running; the last update succeeded"); break;
    case updater::LastUpdate::Outcome::Failed:
      say(version + L" running; the last update FAILED (" + updater::name(last.failure) + L"):");
      break;
    case updater::LastUpdate::Outcome::UnderWay: say(version + L" running; an update is under way"); break;
  }
  say(L"  takeLastUpdate took " + std::to_wstring(microseconds) + L" us");
  sayParts();
  if (last.outcome == updater::LastUpdate::Outcome::Failed) {
    say(L"  " + last.summary);
    for (const std::wstring& line : last.lines) say(L"  | " + line);
  }

  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  int status = 0;
  if (arguments != nullptr && count >= 4 && std::wstring(arguments[1]) == L"--update-from") {
    status = updateFrom(version, arguments[2], arguments[3]);
  }
  if (arguments != nullptr && count >= 3 && std::wstring(arguments[1]) == L"--update-to") {
    const updater::StartResult result = updater::startUpdate(arguments[2]);
    say(result.started ? version + L" starts the update to " + arguments[2] + L" and exits"
                       : version + L" cannot update (" + updater::name(result.reason) + L"): " + result.error);
    status = result.started ? 0 : 1;  // exit now: the updater is waiting for this process to end
    if (result.started && count >= 4) Sleep(static_cast<DWORD>(_wtoi(arguments[3])));
  }
  LocalFree(arguments);
  return status;
}
