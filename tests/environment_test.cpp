/*
 * Checks the functions that filter, complete and lay out lists of NAME=value entries. Most cases
 * use literal lists, so they don't depend on the machine; the last one sets a variable in this
 * process and reads it back. Names match whatever their case, and surviving entries keep their
 * order.
 */
#include "environment.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>

using namespace updater::internal;

namespace {

using Entries = std::vector<std::wstring>;

struct EnvironmentCase {
  Entries entries;
  Entries expected;
};

// A later duplicate wins at its own place: Path=a, B=2, PATH=b leaves B=2, PATH=b. An entry such
// as =C:=C:\Apps has the name =C:, so its leading equals sign doesn't end the name.
TEST(ChildEnvironment, KeepsTheLastOfEachNameAndAddsSystemRoot) {
  const EnvironmentCase cases[] = {
      {{L"A=1", L"SystemRoot=C:\\Windows"}, {L"A=1", L"SystemRoot=C:\\Windows"}},
      {{L"A=1"}, {L"A=1", L"SYSTEMROOT=D:\\Win"}},
      {{}, {L"SYSTEMROOT=D:\\Win"}},
      {{L"Path=a", L"B=2", L"PATH=b", L"SYSTEMROOT=x"}, {L"B=2", L"PATH=b", L"SYSTEMROOT=x"}},
      {{L"=C:=C:\\Apps", L"=D:=D:\\", L"=C:=C:\\Other", L"systemroot=x"}, {L"=D:=D:\\", L"=C:=C:\\Other", L"systemroot=x"}},
      {{L"A=1=2", L"a=3", L"SYSTEMROOT="}, {L"a=3", L"SYSTEMROOT="}},
  };
  for (const EnvironmentCase& c : cases) {
    EXPECT_EQ(childEnvironment(c.entries, L"D:\\Win"), c.expected);
  }
}

TEST(WithoutVariable, LeavesOutEveryEntryOfThatNameOnly) {
  EXPECT_EQ(withoutVariable({L"A=1", L"restart=1", L"RESTART=2", L"RESTARTED=3", L"B=RESTART=1"}, L"RESTART"),
            (Entries{L"A=1", L"RESTARTED=3", L"B=RESTART=1"}));
  EXPECT_EQ(withoutVariable({L"=C:=C:\\"}, L"=C:"), Entries{});
}

TEST(EnvironmentBlock, EndsEachEntryAndTheBlockWithANul) {
  // The length is given because the literal holds NULs: 3 + 1 + 3 + 1 characters, and 1 to end the
  // block.
  EXPECT_EQ(environmentBlock({L"A=1", L"B=2"}), std::wstring(L"A=1\0B=2\0\0", 9));
  EXPECT_EQ(environmentBlock({}), std::wstring(L"\0\0", 2));
}

TEST(Environment, ReadsThisProcess) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"UPDATER_TEST_VARIABLE", L"value"));
  EXPECT_EQ(environmentVariable(L"UPDATER_TEST_VARIABLE"), L"value");
  const Entries entries = currentEnvironment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), L"UPDATER_TEST_VARIABLE=value"), entries.end());

  // A null value deletes the variable, which then reads as an empty string.
  ASSERT_TRUE(SetEnvironmentVariableW(L"UPDATER_TEST_VARIABLE", nullptr));
  EXPECT_EQ(environmentVariable(L"UPDATER_TEST_VARIABLE"), L"");
}

}  // namespace
