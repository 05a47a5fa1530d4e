// Scratch folders, files and child processes for tests that use the real system.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handles.h"

// The tests reach the program's own functions by their names.
using namespace updater::internal;

// The folder holding the running test program, and so updater.exe and probe_app.exe.
std::wstring buildFolder();

// True under Wine, whose ntdll says so; a test of what Wine cannot show skips there.
bool runsUnderWine();

// A fresh folder under the temporary directory, removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& name = L"scratch");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

void writeFile(const std::wstring& path, const std::string& content);
std::string readFile(const std::wstring& path);  // "" when it cannot be read
bool fileExists(const std::wstring& path);
void makeFolder(const std::wstring& path);
void copyExisting(const std::wstring& from, const std::wstring& to);
void removeTree(const std::wstring& path);
void copyTree(const std::wstring& from, const std::wstring& to);  // a file, or a folder with all in it
bool sameTree(const std::wstring& a, const std::wstring& b);      // the same names, folders and bytes (read-only or not)
std::vector<std::wstring> namesIn(const std::wstring& folder);    // what it holds, by name, sorted

// The inventory of `folder` as the release step makes it: every file in it but a top-level
// inventory.dll, with its SHA-256, size and relative path, sorted by path.
std::string inventoryText(const std::wstring& folder);

// Writes `folder`\inventory.dll listing `text` (inventoryText of the folder when empty), made from
// the build's own inventory.dll (version 2.0.0.0) with its list (US English, as windres makes it) replaced.
void writeInventory(const std::wstring& folder, const std::string& text = "");

// Replaces an embedded manifest (RT_MANIFEST `id`, in US English as windres makes it) of the
// program at `path`: 1 is a program's own, 2 a DLL's.
void replaceManifest(const std::wstring& path, const std::string& manifest, int id = 1);

// A manifest that depends on the private assemblies `names`, as the layout application's does.
std::string manifestNaming(const std::vector<std::wstring>& names);

// The Unix path of a Windows one, under Wine; "" elsewhere. A last part that is not there yet is
// taken as it is.
std::string unixPath(const std::wstring& path);

// Runs a Unix program of Wine's host (such as Z:\bin\sh) until `done` holds, for 10 seconds at
// most: Wine runs it apart from its own processes, and its handle tells nothing of its end.
bool runUnixProgram(const std::wstring& program, const std::vector<std::wstring>& arguments,
                    const std::function<bool()>& done);

// Makes `link` a symbolic link to `target` (a file or a folder): under Wine a Unix link, which
// Wine follows everywhere, as a junction on Windows. False where the system makes none.
bool makeLink(const std::wstring& target, const std::wstring& link);

// Waits until `condition` holds or `timeout` passes; returns the condition's last value.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const ULONGLONG deadline = GetTickCount64() + timeout.count();
  while (!condition()) {
    if (GetTickCount64() > deadline) return condition();
    Sleep(20);
  }
  return true;
}

// `folder` reached through a second drive letter: one mapped onto it with DefineDosDeviceW, as
// subst does, and unmapped at the end. Wine 8 defines such a letter but its file system does
// not follow it; there the folder is reached through Wine's Z: drive, which maps the Unix root.
class SecondDrive {
 public:
  explicit SecondDrive(const std::wstring& folder);
  ~SecondDrive();
  SecondDrive(const SecondDrive&) = delete;
  SecondDrive& operator=(const SecondDrive&) = delete;

  // The folder's other name, such as Q: or Z:\home\...; "" when the system offers none.
  const std::wstring& folder() const { return folder_; }

 private:
  std::wstring definedDrive_;
  std::wstring folder_;
};

struct ProcessOptions {
  std::map<std::wstring, std::wstring> environment;  // set on top of this process's environment
  std::wstring workingDirectory;                      // "" for this process's own
  std::wstring outputFile;                            // standard output goes here when set
};

struct StartedProcess {
  ProcessHandle handle;
  DWORD pid = 0;
};

// Wine 8 now and then fails to start a process (one start in 21,000 measured): the new process
// dies before it is set up, and CreateProcessW reports ERROR_INTERNAL_ERROR. A test that meets
// that prints this line, and scripts/test.sh runs a failed test once more only when its
// output holds the line.
inline constexpr char kInternalStartFailureNote[] = "note: a process start failed with ERROR_INTERNAL_ERROR";

// Prints kInternalStartFailureNote when `code` is ERROR_INTERNAL_ERROR, or when `text` (a log)
// holds the system's message for it.
void noteInternalStartFailure(DWORD code);
void noteInternalStartFailure(const std::string& text);

// Starts a program with a complete command line.
StartedProcess startProcess(const std::wstring& program, const std::wstring& commandLine,
                            const ProcessOptions& options = {});

// probe_app.exe, the stand-in application beside the tests.
std::wstring probeAppPath();

// Starts probe_app as a host that exits after the given milliseconds (-1: never) with code 7.
StartedProcess startProbeHost(int exitAfterMilliseconds);

// The system's text for `code` as an error about `path` shows it: a "%1" in the text (Windows'
// and Wine's texts differ: "Bad EXE format for %1.") names the path.
std::wstring systemMessageAbout(DWORD code, const std::wstring& path);

// "exec: \"<program>\": " with each backslash doubled, as a failed program lookup begins.
std::wstring execErrorPrefix(const std::wstring& program);

// Waits for a process and returns its exit code; fails the test when it runs too long.
DWORD waitForExit(const StartedProcess& process, std::chrono::milliseconds timeout);

bool isRunning(HANDLE process);

// Ends every process that `parent` started and waits until each is gone. A process ended
// halfway through starting a child can leave the child stuck before it ever runs.
void endChildrenOf(const StartedProcess& parent);

// The lines of a UTF-8 text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

// "key=value" lines as a map.
std::map<std::string, std::string> readReport(const std::wstring& path);

// The tests' own certificate authorities (tests/make_signed_apps.sh), trusted in this user's
// root store. Wine adds them without asking, inside the build's own prefix; Windows would ask
// the user, so the tests that need them run under Wine alone. False when they could not be added.
bool trustTestAuthorities();
