// prepareUpdate: a private copy of the updater stages and checks the new version's folder while
// the application runs, and is waited for. Its output goes to a file in the copy's own folder,
// never to the state file: takeLastUpdate reports updates, and a preparation is none.
#include "host_internal.h"

#include "error.h"
#include "system_facts.h"

namespace updater {

using namespace internal;

namespace {

// The copy's output, beside it in its private folder; gone with the copy.
std::wstring outputFileOf(const std::wstring& copy) { return folderOfPath(copy) + L"\\prepare.log"; }

// Runs the started copy to its end and reads what it wrote.
std::string runToTheEnd(const PROCESS_INFORMATION& created, HANDLE output, const std::wstring& outputFile,
                        DWORD& exitCode) {
  const ProcessHandle process(created.hProcess);
  const ThreadHandle thread(created.hThread);
  const std::string header = runHeader({created.dwProcessId, processCreationTime(process.get())});
  DWORD written = 0;
  WriteFile(output, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  if (!GetExitCodeProcess(process.get(), &exitCode)) exitCode = 1;
  return readStateFile(outputFile);
}

}  // namespace

PrepareResult prepareUpdate(const std::wstring& newRoot, const StartOptions& options) {
  PrepareResult result;
  const auto refuse = [&result](StartResult::Reason reason, std::wstring error) {
    result.reason = reason;
    result.error = std::move(error);
    return result;
  };
  const UpdateFiles files = updateFiles(newRoot, options);
  if (files.unusable != StartResult::Reason::None) return refuse(files.unusable, files.error);
  if (std::wstring error = unwritableFolder(folderOfPath(files.self)); !error.empty()) {
    return refuse(StartResult::Reason::CannotWrite, error);
  }
  // An update started from this program runs now: it holds the program, and the preparation
  // would only be refused.
  if (const std::wstring state = stateFile(files.self); !state.empty()) {
    if (const std::optional<RunId> run = recordedRun(readStateFile(state)); run && runningProcess(*run).valid()) {
      return refuse(StartResult::Reason::UnderWay, L"an update of " + files.self + L" is under way");
    }
  }

  std::wstring error;
  const std::wstring copy = makePrivateCopy(files.shipped, error);
  if (copy.empty()) return refuse(StartResult::Reason::Other, error);
  const std::wstring outputFile = outputFileOf(copy);
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  FileHandle output(CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  PROCESS_INFORMATION created = {};
  if (!output.valid()) {
    error = L"cannot write " + outputFile + L": " + systemMessage(GetLastError());
  } else {
    const std::wstring commandLine = updaterCommandLine(copy, GetCurrentProcessId(), files.newFile, files.self);
    error = startPrivateCopy(copy, commandLine, output.get(), options, created, true);
  }
  DWORD exitCode = 1;
  const std::string written = error.empty() ? runToTheEnd(created, output.get(), outputFile, exitCode) : std::string();
  output.reset();
  DeleteFileW(outputFile.c_str());
  removePrivateCopy(copy);
  if (!error.empty()) return refuse(StartResult::Reason::Other, error);

  // The updater's own lines say how it went.
  LastUpdate run;
  run.lines = runLines(written);
  const RunVerdict verdict = judgeRun(run.lines);
  result.lines = run.lines;
  if (exitCode == 0 && verdict.outcome == LastUpdate::Outcome::Succeeded) {
    result.ready = true;
    return result;
  }
  run.outcome = LastUpdate::Outcome::Failed;
  run.failure = verdict.failure == LastUpdate::Failure::None ? LastUpdate::Failure::Interrupted : verdict.failure;
  result.failure = run.failure;
  result.error = summaryOf(run, files.self);
  return result;
}

}  // namespace updater
