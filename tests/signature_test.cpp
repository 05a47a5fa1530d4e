// What the updater reads of a program's file before it checks a signature: whether its headers
// declare one, and the file version in its version resource.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "signature.h"
#include "test_support.h"

namespace {

using namespace updater::internal;

// Copies the low bytes of value, which puts them in little-endian order on Windows, as the file
// formats here expect. Size must not exceed 4, the width of value. Writing past the end first
// grows the string with zeros.
void put(std::string& bytes, size_t offset, std::uint32_t value, size_t size) {
  if (bytes.size() < offset + size) bytes.resize(offset + size, '\0');
  std::memcpy(bytes.data() + offset, &value, size);
}

// A program's headers: "MZ", the PE header at 0x80, an optional header of the given magic with
// `directories` data directories, the certificate table's size set to `certificateTableSize`.
std::string headers(std::uint32_t magic, std::uint32_t directories, std::uint32_t certificateTableSize) {
  std::string bytes(0x200, '\0');
  put(bytes, 0, 0x5a4d, 2);
  put(bytes, 0x3c, 0x80, 4);
  put(bytes, 0x80, 0x4550, 4);
  // The PE signature takes 4 bytes and the file header 20, so the optional header starts 24 bytes
  // after 0x80.
  const size_t optionalHeader = 0x80 + 24;
  put(bytes, optionalHeader, magic, 2);
  // The data directories start at 112 in a 64-bit optional header and at 96 in a 32-bit one, with
  // their count in the 4 bytes before. The certificate table is entry 4, and each entry is an
  // address and a size of 4 bytes each. For 64-bit that puts the size at 152 + 112 + 4 * 8 + 4 =
  // 300.
  const size_t firstDirectory = optionalHeader + (magic == 0x20b ? 112 : 96);
  put(bytes, firstDirectory - 4, directories, 4);
  put(bytes, firstDirectory + 4 * 8 + 4, certificateTableSize, 4);
  return bytes;
}

TEST(DeclaresEmbeddedSignature, ReadsTheCertificateTableOfBothKindsOfProgram) {
  const std::string signed64 = headers(0x20b, 16, 0x1d00);
  // A longer DOS stub: the PE header 4 KiB further on, where it is read all the same.
  std::string farPeHeader = std::string(0x80, '\0') + std::string(4096, 's') + signed64.substr(0x80);
  // The first 0x80 bytes were replaced by zeros, so the "MZ" mark and the pointer to the PE header
  // have to be written again, the pointer now being 0x1080.
  put(farPeHeader, 0, 0x5a4d, 2);
  put(farPeHeader, 0x3c, 0x80 + 4096, 4);
  std::string beyondTheEnd = signed64;
  // An offset far outside the 0x200 bytes must give a plain "no" and not a read past the end.
  put(beyondTheEnd, 0x3c, 0x7fff0000, 4);
  const struct {
    const char* what;
    std::string bytes;
    bool declared;
  } cases[] = {
      {"a 64-bit program with a certificate table", signed64, true},
      {"a 32-bit program with a certificate table", headers(0x10b, 16, 0x1d00), true},
      {"an empty certificate table", headers(0x20b, 16, 0), false},
      {"only four data directories: no certificate table", headers(0x20b, 4, 0x1d00), false},
      {"an unknown optional header", headers(0x107, 16, 0x1d00), false},
      {"a PE header past the first 4 KiB", farPeHeader, true},
      {"a PE header beyond the file's end", beyondTheEnd, false},
      {"no MZ", signed64.substr(1), false},
      {"an error page", "<html><body>404 Not Found</body></html>", false},
      {"nothing", "", false},
  };
  // In the case with four directories the size bytes are still filled in, so the answer has to
  // come from the directory count, which says that entry 4 doesn't exist.
  for (const auto& c : cases) EXPECT_EQ(declaresEmbeddedSignature(c.bytes), c.declared) << c.what;
}

// A VS_VERSIONINFO resource with the file version major.minor.build.revision.
std::string fixedInfoResource(std::uint32_t signature, std::uint16_t valueLength, std::uint64_t version) {
  // The first 40 bytes are three 16-bit fields, the 32-byte UTF-16 name with its terminator, and 2
  // bytes of padding; the 52 bytes after them are the fixed file information. The name is left as
  // zeros, so the reader under test must not insist on it.
  std::string bytes(40 + 52, '\0');
  put(bytes, 0, static_cast<std::uint32_t>(bytes.size()), 2);
  put(bytes, 2, valueLength, 2);
  put(bytes, 40, signature, 4);
  put(bytes, 48, static_cast<std::uint32_t>(version >> 32), 4);
  put(bytes, 52, static_cast<std::uint32_t>(version), 4);
  return bytes;
}

TEST(FixedFileVersion, TakesTheFileVersionOfAFixedFileInfoOnly) {
  const std::uint64_t version = 0x0002000100000007;  // 2.1.0.7
  const struct {
    const char* what;
    std::string resource;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {"a version resource", fixedInfoResource(0xfeef04bd, 52, version), version},
      {"another signature", fixedInfoResource(0xfeef04be, 52, version), std::nullopt},
      {"no fixed information", fixedInfoResource(0xfeef04bd, 0, version), std::nullopt},
      {"cut short", fixedInfoResource(0xfeef04bd, 52, version).substr(0, 60), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  // The shortened resource keeps 60 of 92 bytes, which still include the signature and both
  // version halves at 48 to 55. It is refused all the same, so the fixed information has to be
  // there in full.
  for (const auto& c : cases) EXPECT_EQ(fixedFileVersion(c.resource), c.version) << c.what;
}

TEST(VersionResource, FindsTheVersionInAProgramsOwnBytes) {
  // Works on the raw bytes of built programs, so the probe, its second version and the crashing
  // program must be in the build folder before this test runs.
  const std::string probe = readFile(probeAppPath());
  ASSERT_FALSE(probe.empty());
  const struct {
    const char* what;
    std::string image;
    std::optional<std::uint64_t> version;
  } cases[] = {
      {"version 1 of the probe", probe, 0x0001000000000000},
      {"version 2 of the probe", readFile(buildFolder() + L"\\probe_app_v2.exe"), 0x0002000000000000},
      {"a program without a version resource", readFile(buildFolder() + L"\\crashing_app.exe"), std::nullopt},
      {"the probe cut short after its headers", probe.substr(0, 4096), std::nullopt},
      {"an error page", "<html><body>404 Not Found</body></html>", std::nullopt},
  };
  for (const auto& c : cases) {
    // An unreadable file would give empty bytes and so no version, which would let the cases that
    // expect none pass for the wrong reason.
    ASSERT_FALSE(c.image.empty()) << c.what;
    // Runs both steps together: versionResource finds the resource in the image, and
    // fixedFileVersion reads it. Cutting the probe to 4096 bytes keeps the headers that point to
    // the resource but loses the resource itself.
    EXPECT_EQ(fixedFileVersion(versionResource(c.image)), c.version) << c.what;
  }
}

// A publisher from its common name, organisation, state, country, EV serial number and
// jurisdiction country (the jurisdiction's locality and state stay empty).
Publisher publisher(std::wstring commonName, std::wstring organisation, std::wstring state = L"",
                    std::wstring country = L"", std::wstring serialNumber = L"", std::wstring jurisdiction = L"") {
  Publisher result;
  // The positions are fixed by the Publisher type, and samePublisher and publisherText read the
  // same array. Indexes 5 and 6 are skipped here and stay empty.
  result.fields[0] = std::move(commonName);
  result.fields[1] = std::move(organisation);
  result.fields[2] = std::move(state);
  result.fields[3] = std::move(country);
  result.fields[4] = std::move(serialNumber);
  result.fields[7] = std::move(jurisdiction);
  return result;
}

TEST(SamePublisher, TakesEveryFieldThatNamesThePublisherAndNoEmptyName) {
  const Publisher installed = publisher(L"Quill Ltd", L"Quill Ltd", L"London", L"GB", L"0123456", L"GB");
  const struct {
    const char* what;
    Publisher installed, candidate;
    bool same;
    std::wstring candidateText;
  } cases[] = {
      {"the same subject", installed, installed, true, L"Quill Ltd, Quill Ltd, ST=London, C=GB, serialNumber=0123456, jurisdictionC=GB"},
      {"another country", installed, publisher(L"Quill Ltd", L"Quill Ltd", L"London", L"US", L"0123456", L"GB"), false,
       L"Quill Ltd, Quill Ltd, ST=London, C=US, serialNumber=0123456, jurisdictionC=GB"},
      {"another state", installed, publisher(L"Quill Ltd", L"Quill Ltd", L"Kent", L"GB", L"0123456", L"GB"), false,
       L"Quill Ltd, Quill Ltd, ST=Kent, C=GB, serialNumber=0123456, jurisdictionC=GB"},
      {"another registration", installed, publisher(L"Quill Ltd", L"Quill Ltd", L"London", L"GB", L"999", L"GB"), false,
       L"Quill Ltd, Quill Ltd, ST=London, C=GB, serialNumber=999, jurisdictionC=GB"},
      {"registered elsewhere", installed, publisher(L"Quill Ltd", L"Quill Ltd", L"London", L"GB", L"0123456", L"IE"),
       false, L"Quill Ltd, Quill Ltd, ST=London, C=GB, serialNumber=0123456, jurisdictionC=IE"},
      {"only a common name and an organisation", publisher(L"A", L"B"), publisher(L"A", L"B"), true, L"A, B"},
      {"an organisation alone", publisher(L"", L"B"), publisher(L"", L"B"), true, L", B"},
      {"two subjects without a name", publisher(L"", L"", L"", L"GB"), publisher(L"", L"", L"", L"GB"), false, L", , C=GB"},
  };
  for (const auto& c : cases) {
    // One differing field is enough to tell two publishers apart. Equal fields are not enough by
    // themselves: with neither a common name nor an organisation, two subjects that share only
    // C=GB don't count as the same.
    EXPECT_EQ(samePublisher(c.installed, c.candidate), c.same) << c.what;
    // The first two fields are written without a label and keep their place even when empty, so an
    // organisation alone reads ", B". The later ones carry a label and are left out when empty.
    EXPECT_EQ(publisherText(c.candidate), c.candidateText) << c.what;
  }
}

TEST(VersionText, WritesTheFourPartsHighestFirst) {
  // Each part is 16 bits wide: 0x0002, 0x0001, 0x0000 and 0x0007 give 2.1.0.7. Zero parts are
  // still written, and the largest part is 65535.
  EXPECT_EQ(versionText(0x0002000100000007), L"2.1.0.7");
  EXPECT_EQ(versionText(0), L"0.0.0.0");
  EXPECT_EQ(versionText(~std::uint64_t{0}), L"65535.65535.65535.65535");
}

}  // namespace
