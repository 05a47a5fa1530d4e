#include "paths.h"

#include <gtest/gtest.h>

#include "file_ops.h"
#include "text.h"

using namespace updater::internal;

namespace {

struct PathCase {
  const wchar_t* input;
  const wchar_t* expected;
};

TEST(CleanPath, ResolvesLexically) {
  const PathCase cases[] = {
      {L"C:\\Users\\me\\AppData\\Local\\Temp\\quillmere-updater.log", L"C:\\Users\\me\\AppData\\Local\\Temp\\quillmere-updater.log"},
      {L"C:/Users/me/Temp/x.log", L"C:\\Users\\me\\Temp\\x.log"},
      {L"C:\\\\Temp\\\\\\x.log", L"C:\\Temp\\x.log"},
      {L"C:\\Temp\\.\\x.log", L"C:\\Temp\\x.log"},
      {L"C:\\Temp\\sub\\..\\x.log", L"C:\\Temp\\x.log"},
      {L"C:\\..\\..\\x.log", L"C:\\x.log"},  // nothing above a root
      {L"C:\\Temp\\", L"C:\\Temp"},
      {L"C:\\", L"C:\\"},
      {L"C:", L"C:."},
      {L"\\\\server\\share\\dir\\..\\x.log", L"\\\\server\\share\\x.log"},
      {L"//server/share/x.log", L"\\\\server\\share\\x.log"},
      {L"\\\\server\\share\\", L"\\\\server\\share\\"},
      {L"..\\a\\..\\..\\b", L"..\\..\\b"},  // a relative path keeps its climbs
      {L"a\\..", L"."},
      {L"", L"."},
      {L"\\x.log", L"\\x.log"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(cleanPath(c.input), c.expected) << toUtf8(c.input);
  }
}

TEST(FolderOf, KeepsTheVolume) {
  const PathCase cases[] = {
      {L"C:\\Apps\\Demo\\App.exe", L"C:\\Apps\\Demo"},
      {L"C:\\App.exe", L"C:\\"},
      {L"\\\\server\\share\\App.exe", L"\\\\server\\share\\"},
      {L"App.exe", L"."},
      {L"C:\\Program Files\\Demo\\App.exe", L"C:\\Program Files\\Demo"},
      {L"C:/Apps//Demo/./App.exe", L"C:\\Apps\\Demo"},
      {L"bin\\App.exe", L"bin"},
      {L"\\\\server\\share\\apps\\App.exe", L"\\\\server\\share\\apps"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(folderOf(c.input), c.expected) << toUtf8(c.input);
  }
}

TEST(FirstPartBelow, NamesTheFolderRightBelowOrNothing) {
  const struct {
    const wchar_t* folder;
    const wchar_t* path;
    const wchar_t* first;
  } cases[] = {
      {L"C:\\Apps\\Demo", L"C:\\Apps\\Demo\\App.1.0.0.0\\update", L"App.1.0.0.0"},
      {L"C:\\Apps\\Demo", L"c:\\apps\\DEMO\\new", L"new"},         // Windows ignores case
      {L"C:\\Apps\\Demo", L"C:\\Apps\\Demo", L""},                    // the folder itself
      {L"C:\\Apps\\Demo", L"C:\\Apps\\Demo2\\new", L""},            // a sibling sharing its start
      {L"C:\\Apps\\Demo", L"C:\\Apps", L""},
      {L"C:\\", L"C:\\Demo\\new", L"Demo"},                            // a drive's root
      {L"\\\\server\\share\\Demo", L"\\\\server\\share\\Demo\\x\\y", L"x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUtf8(firstPartBelow(c.folder, c.path)), toUtf8(c.first)) << toUtf8(c.folder) << " " << toUtf8(c.path);
  }
}

TEST(IsAbsolutePath, NeedsADriveWithSeparatorOrAShare) {
  EXPECT_TRUE(isAbsolutePath(L"C:\\x"));
  EXPECT_TRUE(isAbsolutePath(L"c:/x"));
  EXPECT_TRUE(isAbsolutePath(L"\\\\server\\share"));
  EXPECT_FALSE(isAbsolutePath(L"C:x"));
  EXPECT_FALSE(isAbsolutePath(L"\\x"));
  EXPECT_FALSE(isAbsolutePath(L"x\\y"));
  EXPECT_FALSE(isAbsolutePath(L"\\\\server"));
}

BOOLEAN NTAPI longPathsDisabled() { return FALSE; }
BOOLEAN NTAPI longPathsEnabled() { return TRUE; }

struct LongPathCase {
  RtlAreLongPathsEnabledFunction rtlAreLongPathsEnabled;
  std::wstring path;
  size_t currentDirectoryLength;
  bool needsPrefix;
};

TEST(LongPaths, PrefixFrom248Utf8BytesUnlessTheSystemTakesLongPaths) {
  const std::wstring folder = L"C:\\" + std::wstring(240, L'a');  // 243 characters
  const LongPathCase cases[] = {
      {nullptr, folder + L"\\b.e", 0, false},                 // 247 bytes
      {nullptr, folder + L"\\bb.e", 0, true},                 // 248 bytes
      {nullptr, L"C:\\" + std::wstring(122, L'\x4E2D'), 0, true},   // 122 characters, but 3 + 366 UTF-8 bytes
      {nullptr, L"C:\\" + std::wstring(81, L'\x4E2D'), 0, false},   // 246 bytes
      {nullptr, std::wstring(200, L'r'), 46, false},          // relative: 200 + 46 + 1 = 247
      {nullptr, std::wstring(200, L'r'), 47, true},           // 248
      {nullptr, L"\\\\?\\" + folder + L"\\already-prefixed.exe", 0, false},
      // Only ntdll's answer counts, whatever the system's version (the policy is off by default).
      {longPathsDisabled, folder + L"\\b.e", 0, false},
      {longPathsDisabled, folder + L"\\bb.e", 0, true},
      {longPathsDisabled, std::wstring(200, L'r'), 47, true},
      {longPathsEnabled, folder + L"\\b.e", 0, false},
      {longPathsEnabled, folder + L"\\bb.e", 0, false},
      {longPathsEnabled, std::wstring(200, L'r'), 47, false},
  };
  for (const LongPathCase& c : cases) {
    EXPECT_EQ(needsExtendedLengthPrefix(c.path, c.currentDirectoryLength, systemTakesLongPaths(c.rtlAreLongPathsEnabled)),
              c.needsPrefix)
        << c.path.size() << " characters, current directory " << c.currentDirectoryLength << ", query "
        << (c.rtlAreLongPathsEnabled == nullptr ? "missing" : c.rtlAreLongPathsEnabled() ? "true" : "false");
  }
}

TEST(LongPaths, PrefixForm) {
  EXPECT_EQ(withExtendedLengthPrefix(L"C:\\Apps\\App.exe"), L"\\\\?\\C:\\Apps\\App.exe");
  EXPECT_EQ(withExtendedLengthPrefix(L"\\\\server\\share\\App.exe"), L"\\\\?\\UNC\\server\\share\\App.exe");
  EXPECT_EQ(withExtendedLengthPrefix(L"\\\\?\\C:\\App.exe"), L"\\\\?\\C:\\App.exe");
}

}  // namespace

TEST(NamesADeviceRatherThanAFile, OnlyDriveAndSharePathsInTheDeviceNamespaceAreFiles) {
  const std::pair<const wchar_t*, bool> cases[] = {
      {L"\\\\.\\C:", true},                  // a volume
      {L"\\\\?\\C:", true},
      {L"//./C:", true},
      {L"\\\\.\\PhysicalDrive0", true},      // a whole disk
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\new.exe", true},
      {L"\\??\\C:", true},
      {L"\\\\.\\pipe\\download", true},
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\", true},
      {L"\\\\.\\C:\\", true},                // the volume's root: nothing after the separator
      {L"\\\\?\\C:\\Temp\\new.exe", false},
      {L"\\\\.\\C:\\Temp\\new.exe", false},
      {L"\\\\?\\UNC\\server\\share\\new.exe", false},
      {L"\\\\?\\unc\\server\\share\\new.exe", false},
      {L"C:\\Temp\\new.exe", false},
      {L"\\\\server\\share\\new.exe", false},
      {L"new.exe", false},
      {L"", false},
  };
  for (const auto& [path, device] : cases) {
    EXPECT_EQ(namesADeviceRatherThanAFile(path), device) << toUtf8(path);
  }
}
