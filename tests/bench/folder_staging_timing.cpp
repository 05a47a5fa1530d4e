// Times the staging of a version folder beside the installed one (stageVersionFolder, then the
// rename to its name) against a floor that does the same work by hand, knowing already which files
// changed: copy and flush the changed files, hard-link the unchanged, one rename. A full copy of
// the folder (every file copied and flushed) is timed as well. The folder holds <files> files of
// <KiB> KiB each, of which one in ten changes. Each round runs all three, in an order that
// alternates, and the ratios to the floor are taken within the round; their medians are printed.
// Usage: folder_staging_timing <files> <KiB> <rounds> <scratch folder>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_ops.h"
#include "staging.h"
#include "text.h"
#include "version_folder.h"

using namespace updater::internal;

namespace {

double seconds() {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void writeFile(const std::wstring& path, const std::string& content) {
  const FileHandle file = openFile(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
  DWORD written = 0;
  WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
}

std::wstring fileName(int index) { return L"file" + std::to_wstring(index) + L".dll"; }

bool changes(int index) { return index % 10 == 0; }

// The floor: what staging must do at the least, with the changed files known beforehand.
void floorStaging(const std::wstring& source, const std::wstring& installed, const std::wstring& staging,
                  const std::wstring& folder, int files) {
  CreateDirectoryW(staging.c_str(), nullptr);
  for (int i = 0; i < files; ++i) {
    const std::wstring name = L"\\" + fileName(i);
    if (changes(i)) {
      StagedCopy copy;
      (void)copyFile(source + name, staging + name, copy);
    } else {
      CreateHardLinkW((staging + name).c_str(), (installed + name).c_str(), nullptr);
    }
  }
  MoveFileExW(staging.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
}

void fullCopy(const std::wstring& source, const std::wstring& staging, const std::wstring& folder, int files) {
  CreateDirectoryW(staging.c_str(), nullptr);
  for (int i = 0; i < files; ++i) {
    StagedCopy copy;
    (void)copyFile(source + L"\\" + fileName(i), staging + L"\\" + fileName(i), copy);
  }
  MoveFileExW(staging.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: folder_staging_timing <files> <KiB> <rounds> <scratch folder>\n");
    return 2;
  }
  const int files = _wtoi(argv[1]);
  const size_t size = static_cast<size_t>(_wtoi(argv[2])) * 1024;
  const int rounds = _wtoi(argv[3]);
  const std::wstring scratch = argv[4];
  const std::wstring installed = scratch + L"\\App.1", source = scratch + L"\\new\\App.2";
  const std::wstring folder = scratch + L"\\App.2", staging = folder + L".partial";
  CreateDirectoryW(scratch.c_str(), nullptr);
  CreateDirectoryW(installed.c_str(), nullptr);
  CreateDirectoryW((scratch + L"\\new").c_str(), nullptr);
  CreateDirectoryW(source.c_str(), nullptr);
  // Each folder holds its assembly manifest, which staging takes first.
  writeFile(installed + L"\\App.1.manifest", "<assembly/>");
  writeFile(source + L"\\App.2.manifest", "<assembly/>");
  for (int i = 0; i < files; ++i) {
    std::string content(size, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    writeFile(installed + L"\\" + fileName(i), content);
    if (changes(i)) content += " changed";
    writeFile(source + L"\\" + fileName(i), content);
  }

  std::vector<double> stagedRatios, fullRatios;
  for (int round = 0; round < rounds; ++round) {
    double floorTime = 0, stagedTime = 0, fullTime = 0;
    for (int turn = 0; turn < 3; ++turn) {
      const int which = (turn + round) % 3;  // the order alternates from round to round
      const double start = seconds();
      if (which == 0) floorStaging(source, installed, staging, folder, files);
      if (which == 1) {
        if (const Error error = stageVersionFolder(source, installed, staging)) {
          std::fprintf(stderr, "staging failed: %s\n", toUtf8(error.text()).c_str());
          return 1;
        }
        MoveFileExW(staging.c_str(), folder.c_str(), MOVEFILE_WRITE_THROUGH);
      }
      if (which == 2) fullCopy(source, staging, folder, files);
      const double elapsed = seconds() - start;
      (which == 0 ? floorTime : which == 1 ? stagedTime : fullTime) = elapsed;
      (void)removeTree(folder, L"");
    }
    stagedRatios.push_back(stagedTime / floorTime);
    fullRatios.push_back(fullTime / floorTime);
    std::printf("round %d: floor %.3f s, staging %.3f s, full copy %.3f s\n", round + 1, floorTime, stagedTime, fullTime);
  }
  std::printf("median of %d rounds, %d files of %zu KiB, one in ten changed: staging %.2fx the floor, full copy %.2fx\n",
              rounds, files, size / 1024, median(stagedRatios), median(fullRatios));
  return 0;
}
