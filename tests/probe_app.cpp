// A stand-in application for the system tests.
//
//   probe_app --exit-after MS      a host: waits MS milliseconds (-1: for ever), exits with 7
//   probe_app [--check-handle N]   a started program: writes when it got control and what it was given to
//                                  %PROBE_REPORT_DIR%\<own name>-report.txt as key=value
//                                  lines after it has reported that it runs through the updater's
//                                  event (unless PROBE_NO_RUNNING_REPORT is set), then stays %PROBE_LINGER_MS%
//                                  milliseconds. With PROBE_EXIT_CODE it never reports that it
//                                  runs, and ends with that status after its stay. With
//                                  PROBE_TAKE_LAST_UPDATE it first calls the kit's takeLastUpdate
//                                  (which reports too) and writes the outcome's name. It first
//                                  waits %PROBE_DELAY_MS% milliseconds where that is set. With
//                                  PROBE_SECOND_PROCESS it first starts a second process of its
//                                  own file that waits for ever (as a helper or a second window
//                                  would run on), and writes its identifier as secondpid.
//                                  The report also says the kit's versionFolder(), and with
//                                  PROBE_PREPARE_UPDATE=<new version> what prepareUpdater made
//                                  for it (the private copy it leaves, or why not); with
//                                  PROBE_FILES_TO_FETCH=<inventory.dll> what filesToFetch lists,
//                                  with PROBE_FIND_UPDATE=<base URL> what findUpdate found
//                                  there; with PROBE_DOWNLOAD=<base URL> what downloadUpdate made
//                                  of PROBE_DOWNLOAD_VERSION into PROBE_DOWNLOAD_ROOT (plain http
//                                  where PROBE_ALLOW_HTTP is set; cancelled from the progress
//                                  callback once PROBE_CANCEL_AT bytes have come), and how its
//                                  progress was told; and then, with PROBE_PREPARE_NEW_VERSION=<new
//                                  root>, what prepareUpdate did with it.
//   probe_app --start-and-exit     starts its own file without arguments and exits at once: the
//                                  parent of a program that has gone when the program looks.
// GetSystemTimePreciseAsFileTime is Windows 8's; the tests need no older system.
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "updater/host.h"
#include "environment.h"
#include "handles.h"
#include "text.h"

using namespace updater::internal;

namespace {

// The kernel's name of the object behind a handle: the null device is \Device\Null on
// Windows and a path ending in /dev/null under Wine.
std::wstring objectName(HANDLE handle) {
  using NtQueryObjectFunction = NTSTATUS(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<NtQueryObjectFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  alignas(8) unsigned char buffer[2048];
  ULONG length = 0;
  constexpr int kObjectNameInformation = 1;
  if (query == nullptr || query(handle, kObjectNameInformation, buffer, sizeof(buffer), &length) != 0) return L"?";
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer);
  return std::wstring(name->Buffer, name->Length / sizeof(wchar_t));
}

std::wstring describeHandle(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return L"none";
  std::wstring name = objectName(handle);
  DWORD mode;
  const bool console = GetConsoleMode(handle, &mode);
  const bool nullDevice = GetFileType(handle) == FILE_TYPE_CHAR && !console && name.size() >= 4 &&
                          equalIgnoringCase(std::wstring_view(name).substr(name.size() - 4), L"null");
  return nullDevice ? L"nul" : L"other:" + name;
}

std::wstring currentDirectoryText() {
  wchar_t directory[4096];
  const DWORD length = GetCurrentDirectoryW(4096, directory);
  return std::wstring(directory, length);
}

std::wstring ownName() {
  wchar_t path[4096];
  const std::wstring full(path, GetModuleFileNameW(nullptr, path, 4096));
  const std::wstring name = full.substr(full.find_last_of(L'\\') + 1);
  return name.substr(0, name.find_last_of(L'.'));
}

// The process parameters' ConsoleFlags, whose bit 0 says that Ctrl+C is ignored: what
// CREATE_NEW_PROCESS_GROUP gives a new process, the root of a process group of its own.
// RTL_USER_PROCESS_PARAMETERS holds it right after the console handle.
unsigned long consoleFlags() {
  using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  PROCESS_BASIC_INFORMATION basic = {};
  if (query == nullptr || query(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof(basic), nullptr) != 0) {
    return ~0ul;
  }
  const auto* parameters = reinterpret_cast<const unsigned char*>(basic.PebBaseAddress->ProcessParameters);
  const size_t offset = offsetof(RTL_USER_PROCESS_PARAMETERS, Reserved2) + sizeof(void*);  // ConsoleHandle, then ConsoleFlags
  return *reinterpret_cast<const unsigned long*>(parameters + offset);
}

// Starts the probe's own file with `arguments` and its environment; returns the new process's
// identifier, or "" when it could not be started.
std::wstring startOwnFile(const std::wstring& arguments) {
  wchar_t path[4096];
  const std::wstring own(path, GetModuleFileNameW(nullptr, path, 4096));
  std::wstring commandLine = L"\"" + own + L"\" " + arguments;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION created = {};
  if (!CreateProcessW(own.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &created)) {
    return {};
  }
  const ProcessHandle process(created.hProcess);
  const ThreadHandle thread(created.hThread);
  return decimal(created.dwProcessId);
}

std::wstring handleValue(HANDLE handle) { return decimal(reinterpret_cast<std::intptr_t>(handle)); }

std::uint64_t preciseNow() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

void writeReport(const std::vector<std::wstring>& arguments, std::uint64_t entered, std::uint64_t reported,
                 const std::wstring& lastUpdate, const std::wstring& secondPid) {
  std::wstring report;
  report += L"lastupdate=" + lastUpdate + L"\n";
  report += L"secondpid=" + secondPid + L"\n";
  report += L"entered=" + decimal(static_cast<std::int64_t>(entered)) + L"\n";
  report += L"reported=" + decimal(static_cast<std::int64_t>(reported)) + L"\n";
  report += L"commandline=" + std::wstring(GetCommandLineW()) + L"\n";
  report += L"cwd=" + currentDirectoryText() + L"\n";
  report += L"pid=" + decimal(GetCurrentProcessId()) + L"\n";
  report += L"errormode=" + decimal(GetErrorMode()) + L"\n";
  report += L"consoleflags=" + decimal(consoleFlags()) + L"\n";
  report += L"runningevent=" + environmentVariable(L"QUILLMERE_UPDATER_RUNNING_EVENT") + L"\n";
  report += L"restartvariable=" + environmentVariable(L"QUILLMERE_UPDATER_RESTART_ON_FAILURE") + L"\n";
  report += L"requirereportvariable=" + environmentVariable(L"QUILLMERE_UPDATER_REQUIRE_REPORT") + L"\n";
  STARTUPINFOW startup = {};
  GetStartupInfoW(&startup);
  report += L"startflags=" + decimal(startup.dwFlags) + L"\n";
  report += L"showwindow=" + decimal(startup.wShowWindow) + L"\n";
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  report += L"stdin=" + describeHandle(input) + L"\n";
  report += L"stdout=" + describeHandle(output) + L"\n";
  report += L"stderr=" + describeHandle(error) + L"\n";
  report += L"handles=" + handleValue(input) + L"," + handleValue(output) + L"," + handleValue(error) + L"\n";
  report += L"versionfolder=" + updater::versionFolder() + L"\n";
  if (const std::wstring newVersion = environmentVariable(L"PROBE_PREPARE_UPDATE"); !newVersion.empty()) {
    const updater::PreparedUpdater prepared = updater::prepareUpdater(newVersion);
    report += L"prepared=" + prepared.program + L"\n";
    report += L"preparederror=" + prepared.error + L"\n";
  }
  if (const std::wstring inventory = environmentVariable(L"PROBE_FILES_TO_FETCH"); !inventory.empty()) {
    const updater::FetchList list = updater::filesToFetch(inventory);
    report += L"fetchreason=" + std::wstring(updater::name(list.reason)) + L"\n";
    report += L"fetcherror=" + list.error + L"\n";
    std::wstring files;
    for (const updater::FileToFetch& file : list.files) {
      files += (files.empty() ? L"" : L",") + file.path + L" " + decimal(static_cast<std::int64_t>(file.size)) + L" " +
               fromUtf8(file.sha256);
    }
    report += L"fetch=" + files + L"\n";
  }
  updater::DownloadOptions options;
  options.allowPlainHttp = !environmentVariable(L"PROBE_ALLOW_HTTP").empty();
  if (const std::wstring base = environmentVariable(L"PROBE_FIND_UPDATE"); !base.empty()) {
    const updater::FindResult found = updater::findUpdate(base, options);
    report += L"findoutcome=" + std::wstring(updater::name(found.outcome)) + L"\n";
    report += L"findversion=" + found.version + L"\n";
    report += L"findstatus=" + decimal(found.status) + L"\n";
    report += L"findurl=" + found.url + L"\n";
    report += L"finderror=" + found.error + L"\n";
  }
  if (const std::wstring base = environmentVariable(L"PROBE_DOWNLOAD"); !base.empty()) {
    const std::wstring cancelAt = environmentVariable(L"PROBE_CANCEL_AT");
    std::uint64_t calls = 0, lastDone = 0, lastTotal = 0;
    ULONGLONG last = GetTickCount64(), longestGap = 0;
    bool backwards = false;
    const updater::DownloadResult result = updater::downloadUpdate(
        base, environmentVariable(L"PROBE_DOWNLOAD_VERSION"), environmentVariable(L"PROBE_DOWNLOAD_ROOT"),
        [&](std::uint64_t done, std::uint64_t total) {
          const ULONGLONG now = GetTickCount64();
          if (calls > 0) longestGap = std::max(longestGap, now - last);
          backwards = backwards || (calls > 0 && total != lastTotal);
          last = now;
          ++calls;
          lastDone = done;
          lastTotal = total;
          return cancelAt.empty() || done < static_cast<std::uint64_t>(_wtoi64(cancelAt.c_str()));
        },
        options);
    report += L"downloadoutcome=" + std::wstring(updater::name(result.outcome)) + L"\n";
    report += L"downloaderror=" + result.error + L"\n";
    report += L"downloadstatus=" + decimal(result.status) + L"\n";
    report += L"downloadurl=" + result.url + L"\n";
    report += L"downloadfile=" + result.file + L"\n";
    report += L"downloadbytes=" + decimal(static_cast<std::int64_t>(result.bytes)) + L"\n";
    report += L"downloadtotal=" + decimal(static_cast<std::int64_t>(result.total)) + L"\n";
    report += L"progresscalls=" + decimal(static_cast<std::int64_t>(calls)) + L"\n";
    report += L"progressdone=" + decimal(static_cast<std::int64_t>(lastDone)) + L"\n";
    report += L"progresstotal=" + decimal(static_cast<std::int64_t>(lastTotal)) + L"\n";
    report += L"progresstotalchanged=" + std::wstring(backwards ? L"1" : L"0") + L"\n";
    report += L"progresslongestgap=" + decimal(static_cast<std::int64_t>(longestGap)) + L"\n";
  }
  if (const std::wstring newRoot = environmentVariable(L"PROBE_PREPARE_NEW_VERSION"); !newRoot.empty()) {
    const updater::PrepareResult prepared = updater::prepareUpdate(newRoot);
    report += L"ready=" + std::wstring(prepared.ready ? L"1" : L"0") + L"\n";
    report += L"preparereason=" + std::wstring(updater::name(prepared.reason)) + L"\n";
    report += L"preparefailure=" + std::wstring(updater::name(prepared.failure)) + L"\n";
    report += L"prepareerror=" + prepared.error + L"\n";
    report += L"preparelast=" + (prepared.lines.empty() ? std::wstring() : prepared.lines.back()) + L"\n";
  }
  if (arguments.size() >= 3 && arguments[1] == L"--check-handle") {
    // Whether a handle of the launching process, passed by value, exists here too.
    const HANDLE inherited = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(_wtoi64(arguments[2].c_str())));
    DWORD flags;
    report += L"checked=" + (GetHandleInformation(inherited, &flags) ? objectName(inherited) : L"none") + L"\n";
  }

  const std::wstring folder = environmentVariable(L"PROBE_REPORT_DIR");
  if (folder.empty()) return;
  const std::wstring path = folder + L"\\" + ownName() + L"-report.txt";
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::string bytes = toUtf8(report);
  DWORD written;
  WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const std::uint64_t entered = preciseNow();  // when the program got control, for the start-up timings
  const std::vector<std::wstring> arguments = splitCommandLine(GetCommandLineW());
  if (arguments.size() >= 3 && arguments[1] == L"--exit-after") {
    const int milliseconds = _wtoi(arguments[2].c_str());
    Sleep(milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds));
    return 7;
  }
  if (arguments.size() >= 2 && arguments[1] == L"--start-and-exit") return startOwnFile(L"").empty() ? 1 : 0;
  const std::wstring delay = environmentVariable(L"PROBE_DELAY_MS");
  if (!delay.empty()) Sleep(static_cast<DWORD>(_wtoi(delay.c_str())));
  const std::wstring secondPid =
      environmentVariable(L"PROBE_SECOND_PROCESS").empty() ? std::wstring() : startOwnFile(L"--exit-after -1");
  // As an application on the kit: what takeLastUpdate tells it (it also reports through the event).
  std::wstring lastUpdate;
  if (!environmentVariable(L"PROBE_TAKE_LAST_UPDATE").empty()) {
    lastUpdate = updater::name(updater::takeLastUpdate().outcome);
  }
  const std::wstring exitCode = environmentVariable(L"PROBE_EXIT_CODE");
  const std::wstring runningEvent = environmentVariable(L"QUILLMERE_UPDATER_RUNNING_EVENT");
  std::uint64_t reported = 0;  // when it reported that it runs, for the timings; 0: it did not
  if (!runningEvent.empty() && exitCode.empty() && environmentVariable(L"PROBE_NO_RUNNING_REPORT").empty()) {
    EventHandle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, runningEvent.c_str()));
    reported = preciseNow();
    if (running.valid()) SetEvent(running.get());
  }
  writeReport(arguments, entered, reported, lastUpdate, secondPid);
  const std::wstring linger = environmentVariable(L"PROBE_LINGER_MS");
  if (!linger.empty()) Sleep(static_cast<DWORD>(_wtoi(linger.c_str())));
  return _wtoi(exitCode.c_str());  // 0 when unset
}
