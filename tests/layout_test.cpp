// What the updater reads, as text, of an application that keeps each version in a folder of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout.h"
#include "text.h"

namespace {

using namespace updater::internal;
using Names = std::vector<std::wstring>;

TEST(DependentAssemblies, NamesEachPrivateAssemblyTheManifestDependsOn) {
  const std::string dependency =
      R"(<dependency><dependentAssembly><assemblyIdentity type="win32" name="App.2.0.0.0" version="2.0.0.0" )"
      R"(processorArchitecture="amd64"/></dependentAssembly></dependency>)";
  const struct {
    const char* what;
    std::string manifest;
    Names names;
  } cases[] = {
      {"one dependency", "<assembly>" + dependency + "</assembly>", {L"App.2.0.0.0"}},
      {"its own identity first, then Common Controls and the version folder",
       R"(<assembly><assemblyIdentity name="App" version="1.0.0.0"/><dependency><dependentAssembly>)"
       R"(<assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"/>)"
       R"(</dependentAssembly></dependency>)" + dependency + "</assembly>",
       {L"Microsoft.Windows.Common-Controls", L"App.2.0.0.0"}},
      {"namespace prefixes, single quotes and spaces around the equals sign",
       R"(<asmv1:assembly><asmv1:dependency><asmv1:dependentAssembly><asmv1:assemblyIdentity )"
       R"(processorArchitecture='amd64' name = 'App.3' /></asmv1:dependentAssembly></asmv1:dependency></asmv1:assembly>)",
       {L"App.3"}},
      {"an identity after a dependency has closed is the assembly's own",
       dependency + R"(<assemblyIdentity name="Own"/>)", {L"App.2.0.0.0"}},
      {"a name attribute only inside the identity counts",
       R"(<dependentAssembly xname="x"><assemblyIdentity type="win32" tname="t" name="N"/></dependentAssembly>)",
       {L"N"}},
      {"no dependency", R"(<assembly><assemblyIdentity name="App"/></assembly>)", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dependentAssemblies(c.manifest), c.names) << c.what;
}

TEST(AssemblyFiles, NamesEachFileTheAssemblyManifestLists) {
  const struct {
    const char* what;
    std::string manifest;
    Names names;
  } cases[] = {
      {"files after its identity",
       R"(<assembly><assemblyIdentity name="App.2.0.0.0"/><file name="core.dll"/><file name='plug.dll' /></assembly>)",
       {L"core.dll", L"plug.dll"}},
      {"a namespace prefix", R"(<asmv1:assembly><asmv1:file name="core.dll"></asmv1:file></asmv1:assembly>)", {L"core.dll"}},
      {"an element whose name only starts with file", R"(<assembly><fileX name="x.dll"/><file name="y.dll"/></assembly>)",
       {L"y.dll"}},
      {"none", R"(<assembly><assemblyIdentity name="App"/></assembly>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assemblyFiles(c.manifest), c.names) << c.what;
}

TEST(IsFolderName, TakesOnlyANameWithinTheFolder) {
  for (const wchar_t* name : {L"App.2.0.0.0", L"My App", L"app-é"}) EXPECT_TRUE(isFolderName(name)) << toUtf8(name);
  for (const wchar_t* name : {L"", L".", L"..", L"..\\Windows", L"a/b", L"C:x", L"a:stream", L"a*", L"a?", L"a\"b",
                              L"a<b", L"a>b", L"a|b"}) {
    EXPECT_FALSE(isFolderName(name)) << toUtf8(name);
  }
}

TEST(Inventory, LinesAndTheFirstDifferenceInAnyOrder) {
  const std::string hashA(64, 'a'), hashB(64, 'b');
  EXPECT_EQ(inventoryLine(hashA, 12345, L"plugins\\extra.dll"), hashA + " 12345 plugins\\extra.dll\n");
  EXPECT_EQ(inventoryLine(hashA, 0, L"données.txt"), hashA + " 0 donn\xc3\xa9" "es.txt\n");

  const std::string a = inventoryLine(hashA, 1, L"a.dll"), b = inventoryLine(hashA, 2, L"b.dll"),
                    c = inventoryLine(hashA, 3, L"c.dll");
  const struct {
    const char* what;
    std::string listed, found;
    std::wstring difference;
  } cases[] = {
      {"the same files", a + b + c, a + b + c, L""},
      {"no files at all", "", "", L""},
      {"a file more", a + c, a + b + c, L"b.dll: not in the inventory"},
      {"a file more at the end", a + b, a + b + c, L"c.dll: not in the inventory"},
      {"a file missing", a + b + c, a + c, L"b.dll: missing"},
      {"the last file missing", a + b + c, a + b, L"c.dll: missing"},
      {"another content", a + b + c, a + inventoryLine(hashB, 2, L"b.dll") + c,
       L"b.dll: another size or content than the inventory's"},
      {"another size", a + b, a + inventoryLine(hashA, 7, L"b.dll"), L"b.dll: another size or content than the inventory's"},
      {"no inventory in the file", "", a, L"a.dll: not in the inventory"},
      // A folder lists its files in an order of its own.
      {"the same files in another order", a + b + c, c + a + b, L""},
      {"a line listed twice", a + b + b, a + b, L"b.dll: missing"},
      {"a last line without its line feed", a + b.substr(0, b.size() - 1), a + b,
       L"b.dll: another size or content than the inventory's"},
      {"a path that ends another path", inventoryLine(hashA, 1, L"x b.dll"), b, L"b.dll: not in the inventory"},
  };
  for (const auto& x : cases) EXPECT_EQ(inventoryDifference(x.listed, x.found), x.difference) << x.what;
}

TEST(Inventory, ParsesOnlyWholeLines) {
  const std::string hash(64, 'a');
  const std::string text = inventoryLine(hash, 12, L"core.dll") + inventoryLine(hash, 0, L"plugins\\données.txt") +
                           hash + " 012 leading-zero.dll\n" + hash + " 1x odd.dll\n" + "short 1 x.dll\n" +
                           // paths that would leave the folder
                           inventoryLine(hash, 1, L"..\\..\\Windows\\x.dll") + inventoryLine(hash, 1, L"C:\\x.dll") +
                           inventoryLine(hash, 1, L"a\\\\b.dll") + inventoryLine(hash, 1, L"x.dll:stream") +
                           inventoryLine(hash, 1, L"\\x.dll") + inventoryLine(hash, 1, L"") +
                           hash + " 3 no-line-feed.dll";
  const std::vector<InventoryLine> lines = inventoryLines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].sha256, hash);
  EXPECT_EQ(lines[0].size, 12u);
  EXPECT_EQ(lines[0].path, L"core.dll");
  EXPECT_EQ(lines[1].size, 0u);
  EXPECT_EQ(lines[1].path, L"plugins\\données.txt");
}

TEST(Inventory, InstalledPathsForAFileTryItsOwnPathFirstThenItsContentElsewhere) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::vector<InventoryLine> installed = {{a, 5, L"data.txt"}, {b, 5, L"core.dll"}, {a, 5, L"docs\\Copy.txt"},
                                                {a, 6, L"bigger.txt"}};
  const struct {
    const char* what;
    InventoryLine line;
    std::vector<InventoryLine> installed;
    std::vector<std::wstring> paths;
  } cases[] = {
      {"unchanged, and elsewhere too", {a, 5, L"docs\\copy.txt"}, installed, {L"docs\\Copy.txt", L"data.txt"}},
      {"changed at its path: only where its content is", {a, 5, L"core.dll"}, installed, {L"data.txt", L"docs\\Copy.txt"}},
      {"moved", {b, 5, L"lib\\core.dll"}, installed, {L"core.dll"}},
      {"new content: nowhere", {b, 6, L"data.txt"}, installed, {}},
      {"no installed inventory: its own path, to be read", {a, 5, L"data.txt"}, {}, {L"data.txt"}},
  };
  for (const auto& x : cases) EXPECT_EQ(installedPathsFor(x.line, x.installed), x.paths) << x.what;
}

TEST(Leftovers, LinesReadBackAndWhatIsNotOneIsPassedOver) {
  const Leftover folder{{0x1234, {0xabcdef, 0x9}}, L"App.1.0.0.0"};
  const std::string line = leftoverLine(folder);
  EXPECT_EQ(line, "0000000000001234" "0000000000abcdef" "0000000000000009 App.1.0.0.0\n");
  const std::string other = leftoverLine({{1, {2, 3}}, L"App.2.0.0.0.old-0a"});
  const std::vector<Leftover> read = leftoversIn(line + other + line.substr(0, 30) + "\n" +
                                                  leftoverLine({{1, {0, 0}}, L"unknown identity"}) +
                                                  leftoverLine({{1, {2, 3}}, L"..\\outside"}) + other.substr(0, 60));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0].identity == folder.identity);
  EXPECT_EQ(read[0].name, L"App.1.0.0.0");
  EXPECT_EQ(read[1].name, L"App.2.0.0.0.old-0a");
}

}  // namespace
