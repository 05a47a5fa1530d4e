#include <gtest/gtest.h>

#include "error.h"
#include "staging.h"
#include "test_support.h"
#include "text.h"

namespace {

// Copies as a run stages a download, and lets the copy go.
Error copyFile(const std::wstring& source, const std::wstring& destination) {
  StagedCopy copy;
  return updater::internal::copyFile(source, destination, copy);
}

std::string pattern(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  return content;
}

TEST(CopyFileContent, CopiesTheContentIntoANewFile) {
  ScratchFolder scratch(L"copy");
  struct Case {
    size_t sourceSize;
    std::optional<std::string> existingDestination;
  };
  const Case cases[] = {
      {0, std::nullopt},
      {5, std::nullopt},
      {32768, std::nullopt},
      {100000, std::nullopt},                    // several chunks and a short last one
      {10, std::string(70000, 'x')},             // a longer file there is replaced
      {0, std::string("old content")},
  };
  for (const Case& c : cases) {
    const std::wstring source = scratch / L"source.exe";
    const std::wstring destination = scratch / L"destination.exe";
    writeFile(source, pattern(c.sourceSize));
    DeleteFileW(destination.c_str());
    if (c.existingDestination) writeFile(destination, *c.existingDestination);

    const Error error = copyFile(source, destination);
    EXPECT_FALSE(error) << toUtf8(error.text());
    EXPECT_EQ(readFile(destination), pattern(c.sourceSize)) << c.sourceSize << " bytes";
  }
}

TEST(CopyFileContent, MakesAFileOfItsOwnWhateverIsAtTheDestination) {
  ScratchFolder scratch(L"copy");
  const std::wstring source = scratch / L"source.exe";
  const std::wstring destination = scratch / L"destination.exe";
  const std::wstring other = scratch / L"other.txt";
  writeFile(source, "new");
  // Others may go on writing the source meanwhile.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  FileHandle sourceWriter(CreateFileW(source.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(sourceWriter.valid());

  // A hard link planted at the destination: the copy must not write into the file it names.
  writeFile(other, "somebody else's file");
  ASSERT_TRUE(CreateHardLinkW(destination.c_str(), other.c_str(), nullptr));
  const Error error = copyFile(source, destination);
  EXPECT_FALSE(error) << toUtf8(error.text());
  EXPECT_EQ(readFile(destination), "new");
  EXPECT_EQ(readFile(other), "somebody else's file");

  // One that somebody holds open, not letting it be deleted, stays as it is: the copy fails.
  writeFile(destination, "held");
  FileHandle holder(CreateFileW(destination.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(holder.valid());
  EXPECT_EQ(copyFile(source, destination).text(), L"open " + destination + L": " + systemMessage(ERROR_FILE_EXISTS));
  holder.reset();
  EXPECT_EQ(readFile(destination), "held");
}

TEST(CopyFileContent, CreatesAnOrdinaryFileWhateverTheSourceAttributes) {
  ScratchFolder scratch(L"copy");
  const std::wstring source = scratch / L"source.exe";
  const std::wstring destination = scratch / L"destination.exe";
  writeFile(source, "content");
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  ASSERT_FALSE(copyFile(source, destination));
  const DWORD attributes = GetFileAttributesW(destination.c_str());
  EXPECT_FALSE(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN)) << attributes;
  SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(CopyFileContent, NamesTheFailingOperationAndPath) {
  ScratchFolder scratch(L"copy");
  const std::wstring folder = scratch / L"folder.exe";
  const std::wstring source = scratch / L"source.exe";
  const std::wstring missing = scratch / L"missing.exe";
  const std::wstring inMissingFolder = scratch / L"no such folder\\destination.exe";
  makeFolder(folder);
  writeFile(source, "content");

  EXPECT_EQ(copyFile(missing, scratch / L"d.exe").text(), L"open " + missing + L": " + systemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fileExists(scratch / L"d.exe"));  // nothing is created when the source cannot be opened
  EXPECT_EQ(copyFile(source, inMissingFolder).text(),
            L"open " + inMissingFolder + L": " + systemMessage(ERROR_PATH_NOT_FOUND));
  // A folder opens like a file, and the first read fails; what the copy had made is gone.
  const std::wstring readError = copyFile(folder, scratch / L"d2.exe").text();
  EXPECT_EQ(readError.rfind(L"read " + folder + L": ", 0), 0u) << toUtf8(readError);
  EXPECT_FALSE(fileExists(scratch / L"d2.exe"));
}

TEST(CopyFileContent, RefusesASourceThatIsNoDiskFile) {
  // A serial port's first read would wait for ever; the null device and a pipe are no download either.
  ScratchFolder scratch(L"copy");
  const std::wstring pipe = L"\\\\.\\pipe\\updater-copy-test-" + std::to_wstring(GetCurrentProcessId());
  FileHandle server(CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.valid());
  for (const std::wstring& source : {std::wstring(L"NUL"), pipe}) {
    const std::wstring destination = scratch / L"destination.exe";
    EXPECT_EQ(copyFile(source, destination).text(), L"open " + source + L": " + systemMessage(ERROR_NOT_SUPPORTED));
    EXPECT_FALSE(fileExists(destination)) << toUtf8(source);
  }
}

}  // namespace
