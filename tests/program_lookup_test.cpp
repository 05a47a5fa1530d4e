/*
 * Checks how a program name becomes a file path, first through the two parsers for the extension
 * list and the search path, then through the whole lookup against files in a scratch folder. The
 * lookup tests set the process's current directory, resolve a name, and compare either the path
 * found or the error's text. The current directory is shared by the whole process, so the fixture
 * saves it before each test and puts it back afterwards.
 */
#include "program_lookup.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "text.h"

namespace {

TEST(ExecutableExtensions, ComeFromPathext) {
  using List = std::vector<std::wstring>;
  // The extra parentheses around the list keep the macro from splitting it at its commas, which
  // braces alone don't prevent.
  EXPECT_EQ(executableExtensions(L""), (List{L".com", L".exe", L".bat", L".cmd"}));
  EXPECT_EQ(executableExtensions(L".COM;.EXE;.BAT;.CMD;.VBS"), (List{L".com", L".exe", L".bat", L".cmd", L".vbs"}));
  // Empty entries are dropped, a missing dot is added and letters are lower-cased, so
  // ";;EXE;.Cmd;" leaves just .exe and .cmd.
  EXPECT_EQ(executableExtensions(L";;EXE;.Cmd;"), (List{L".exe", L".cmd"}));
  // A list with nothing usable in it counts as unset and gives the same four defaults as an empty
  // text.
  EXPECT_EQ(executableExtensions(L";;"), (List{L".com", L".exe", L".bat", L".cmd"}));
}

TEST(SplitPathList, HonoursQuotesAndSkipsEmptyEntries) {
  using List = std::vector<std::wstring>;
  EXPECT_EQ(splitPathList(L"C:\\a;C:\\b"), (List{L"C:\\a", L"C:\\b"}));
  EXPECT_EQ(splitPathList(L";;C:\\a;;"), (List{L"C:\\a"}));
  // Between quotes a semicolon belongs to the folder's name. The quotes themselves are dropped,
  // and as the next case shows, they may open and close in the middle of an entry.
  EXPECT_EQ(splitPathList(L"\"C:\\semi;colon\";C:\\b"), (List{L"C:\\semi;colon", L"C:\\b"}));
  EXPECT_EQ(splitPathList(L"C:\\Program\" \"Files"), (List{L"C:\\Program Files"}));
  EXPECT_EQ(splitPathList(L""), List{});
}

// Program lookup against real files:
//   bin\tool.exe bin\both.com bin\both.exe bin\noext bin\folder.exe\ (a folder)
//   bin2\tool.exe  semi;colon\qtool.exe  work\sub\run.cmd  planted\tool.exe  empty (a folder)
class ResolveProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const wchar_t* folder : {L"bin", L"bin\\folder.exe", L"bin2", L"semi;colon", L"work", L"work\\sub",
                                  L"planted", L"empty"}) {
      makeFolder(scratch / folder);
    }
    for (const wchar_t* file : {L"bin\\tool.exe", L"bin\\both.com", L"bin\\both.exe", L"bin\\noext", L"bin2\\tool.exe",
                                L"semi;colon\\qtool.exe", L"work\\sub\\run.cmd", L"planted\\tool.exe"}) {
      // The files are looked up but never started, so two bytes of content are enough.
      writeFile(scratch / file, "MZ");
    }
    GetCurrentDirectoryW(MAX_PATH, savedDirectory);
  }
  // Runs before scratch is destroyed. Windows refuses to delete a folder that is a process's
  // current directory, so leaving it set would get in the way of removing the folder.
  void TearDown() override { SetCurrentDirectoryW(savedDirectory); }

  // The resolved path, or the error's text.
  std::wstring resolve(const std::wstring& currentDirectory, const std::wstring& program,
                       const std::wstring& workingDirectory, const ProgramSearch& search) {
    // Set on each call, so no case depends on the directory an earlier one left behind.
    EXPECT_TRUE(SetCurrentDirectoryW(currentDirectory.c_str()));
    std::wstring resolved;
    const Error error = resolveProgram(program, workingDirectory, search, resolved);
    return error ? error.text() : resolved;
  }

  ScratchFolder scratch{L"lookup"};
  wchar_t savedDirectory[MAX_PATH];
};

TEST_F(ResolveProgram, FindsFilesLikeTheCommandInterpreterButNeverInTheCurrentDirectory) {
  const std::wstring bin = scratch / L"bin";
  const std::wstring bin2 = scratch / L"bin2";
  const std::wstring empty = scratch / L"empty";
  const std::wstring planted = scratch / L"planted";
  const std::wstring notFound = L"executable file not found in %PATH%";
  const std::wstring relative = L"cannot run executable found relative to current directory";

  struct Case {
    std::wstring currentDirectory, program, workingDirectory;
    // Filled in the order PATHEXT text, PATH text, and a flag that leaves the current directory
    // out of the search; the flag is off where a case omits it.
    ProgramSearch search;
    std::wstring expected;
  };
  // A match in the current directory stops the search with an error even when PATH holds another
  // match, unless an absolute entry leads to the same file. So "..\bin;bin2" fails for tool,
  // because bin2 has a different tool.exe, while "..\bin;bin" succeeds. The result keeps the
  // caller's spelling of the name and appends the extension from the list, as in TOOL.exe. For an
  // absolute path that matches nothing, tool.v2 with its unlisted extension reports a missing
  // file, while a name without an extension reports that no executable was found.
  const Case cases[] = {
      {empty, L"tool", L"", {L"", bin}, bin + L"\\tool.exe"},
      {empty, L"tool.exe", L"", {L"", bin}, bin + L"\\tool.exe"},
      {empty, L"TOOL", L"", {L"", bin2 + L";" + bin}, bin2 + L"\\TOOL.exe"},  // PATH order
      {empty, L"both", L"", {L"", bin}, bin + L"\\both.com"},                 // .com before .exe by default
      {empty, L"both", L"", {L".EXE;.COM", bin}, bin + L"\\both.exe"},        // PATHEXT order, lower-cased
      {empty, L"both", L"", {L"exe", bin}, bin + L"\\both.exe"},
      {empty, L"noext", L"", {L"", bin}, execErrorPrefix(L"noext") + notFound},
      {empty, L"folder", L"", {L"", bin}, execErrorPrefix(L"folder") + notFound},  // a folder is no program
      {empty, L"qtool", L"", {L"", L";;\"" + (scratch / L"semi;colon") + L"\";;"}, (scratch / L"semi;colon") + L"\\qtool.exe"},
      {empty, L"missing", L"", {L"", bin}, execErrorPrefix(L"missing") + notFound},
      {empty, L"", L"", {L"", bin}, execErrorPrefix(L"") + notFound},
      {empty, L".", L"", {L"", bin}, execErrorPrefix(L".") + notFound},
      {empty, L"..", L"", {L"", bin}, execErrorPrefix(L"..") + notFound},
      // A planted file in the current directory, or through a relative PATH entry, is never run.
      {planted, L"tool", L"", {L"", bin}, execErrorPrefix(L"tool") + relative},
      {planted, L"tool", L"", {L"", L""}, execErrorPrefix(L"tool") + relative},
      {planted, L"tool", L"", {L"", bin, true}, bin + L"\\tool.exe"},  // NoDefaultCurrentDirectoryInExePath
      {empty, L"tool", L"", {L"", L"..\\bin;" + bin2}, execErrorPrefix(L"tool") + relative},
      {bin, L"tool", L"", {L"", bin}, bin + L"\\tool.exe"},  // the same file through an absolute entry
      {empty, L"tool", L"", {L"", L"..\\bin;" + bin}, bin + L"\\tool.exe"},
      // Absolute paths.
      {empty, L"C:\\nowhere\\x.EXE", L"", {L"", L""}, L"C:\\nowhere\\x.EXE"},  // a listed extension: taken as it is
      {empty, bin + L"\\tool", L"", {L"", L""}, bin + L"\\tool.exe"},
      {empty, bin + L"\\tool.v2", L"", {L"", L""}, execErrorPrefix(bin + L"\\tool.v2") + L"file does not exist"},
      {empty, bin + L"\\missing", L"", {L"", L""}, execErrorPrefix(bin + L"\\missing") + notFound},
      {empty, bin + L"\\noext", L"", {L"", L""}, execErrorPrefix(bin + L"\\noext") + notFound},
      // Relative paths with a folder part start from the working directory.
      {empty, L"sub\\run", scratch / L"work", {L"", L""}, (scratch / L"work") + L"\\sub\\run.cmd"},
      {scratch.path(), L"bin\\tool", L"", {L"", L""}, L"bin\\tool.exe"},
      {empty, L"sub\\run", L"", {L"", L""}, execErrorPrefix(L"sub\\run") + notFound},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the message names the program, directory and PATH to show
    // which one failed.
    EXPECT_EQ(resolve(c.currentDirectory, c.program, c.workingDirectory, c.search), c.expected)
        << "program " << toUtf8(c.program) << " in " << toUtf8(c.currentDirectory) << " with PATH "
        << toUtf8(c.search.path);
  }
}

}  // namespace
