/*
 * Tests unpackPayload on archives built in memory by makeZip, unpacking each into a temporary
 * directory through a fake setup system and then listing that directory. Together the tests fix
 * its rules: only flat regular files, at most 32 entries with the count checked before anything is
 * written, a cap on each entry's size, no two names that collide when case is ignored, and the
 * exact error text of each failure. Entry checks happen as entries are written, so a bad entry
 * leaves the entries before it on disk.
 */
#include "setup/payload_archive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_setup_system.hpp"
#include "support/temp_dir.hpp"
#include "unit/setup/zip_fixture.hpp"

namespace veraro {
namespace {

using testing::FakeSetupSystem;
using testing::makeZip;
using testing::TempDir;
using testing::ZipEntry;

// Holds one temporary directory and a fake system rooted in it; tests that need a clean directory
// for each case make their own TempDir and reuse system_.
class PayloadArchiveTest : public ::testing::Test {
 protected:
  // Unpacks into a fresh directory; the names found there afterwards.
  Status unpack(const std::string& zip) { return unpackPayload(zip, dir_.path(), system_); }
  // Sorted because directory_iterator guarantees no order.
  std::vector<std::string> unpacked() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_{"veraro-unpack"};
  // Declared after dir_ so it is constructed after dir_; members initialize in declaration order,
  // and dir_.path() must be valid first.
  FakeSetupSystem system_{dir_.path()};
};

TEST_F(PayloadArchiveTest, UnpacksEveryEntryFlatWithItsBytes) {
  // Alongside the manifest, a 100000-byte entry and an empty one check that both large and zero
  // sizes come out whole.
  ASSERT_TRUE(unpack(makeZip({{.name = "package.json", .data = "{}"},
                              {.name = "b.ps1", .data = std::string(100000, 'b')},
                              {.name = "empty.txt", .data = ""}})));
  EXPECT_EQ(unpacked(), (std::vector<std::string>{"b.ps1", "empty.txt", "package.json"}));
  EXPECT_EQ(testing::readFile(dir_.path() / "b.ps1"), std::string(100000, 'b'));
}

TEST_F(PayloadArchiveTest, ThirtyTwoEntriesPassAndThirtyThreeFailBeforeAnythingIsWritten) {
  std::vector<ZipEntry> entries;
  // Names f0 through f31, one byte each.
  for (int i = 0; i < 32; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    entries.push_back({.name = name, .data = "x"});
  }
  // Thirty-two entries is the largest count accepted.
  ASSERT_TRUE(unpack(makeZip(entries)));
  EXPECT_EQ(unpacked().size(), 32U);

  // Empties the directory again so the refused run can be shown to write nothing at all.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directory(dir_.path());
  entries.push_back({.name = "f32", .data = "x"});
  auto refused = unpack(makeZip(entries));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid installer payload");
  // Unlike the per-entry failures below, the count is refused before any entry is written.
  EXPECT_TRUE(unpacked().empty());
}

TEST_F(PayloadArchiveTest, BrokenEntriesFailWithTheEntriesBeforeThemUnpacked) {
  struct Case {
    const char* what;
    ZipEntry entry;
  };
  // Each case comes after a good entry named "first". Names with separators, a drive colon, dot
  // names, an empty name or bytes that are not UTF-8 are refused, and so are entries whose
  // recorded type is not a regular file: Unix file type bits sit in the upper 16 bits of the
  // external attributes, while an MS-DOS creator (version 20) marks a directory with attribute
  // 0x10.
  const std::vector<Case> cases = {
      {"slash", {.name = "a/b", .data = "x"}},
      {"backslash", {.name = "a\\b", .data = "x"}},
      {"colon", {.name = "c:x", .data = "x"}},
      {"dot", {.name = ".", .data = "x"}},
      {"dot dot", {.name = "..", .data = "x"}},
      {"empty name", {.name = "", .data = "x"}},
      {"directory by name", {.name = "dir/", .data = ""}},
      {"not UTF-8", {.name = "a\xff", .data = "x"}},
      {"directory by mode", {.name = "dir", .data = "", .external = 0040755u << 16}},
      {"symbolic link", {.name = "link", .data = "target", .external = 0120777u << 16}},
      {"named pipe", {.name = "fifo", .data = "", .external = 0010600u << 16}},
      {"device", {.name = "dev", .data = "", .external = 0060600u << 16}},
      {"MS-DOS directory", {.name = "dir", .data = "", .version_made_by = 20, .external = 0x10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so a "first" file found there can only come from this run.
    TempDir dir("veraro-unpack");
    auto refused =
        unpackPayload(makeZip({{.name = "first", .data = "1"}, c.entry}), dir.path(), system_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid payload entry");
    // "first" was written before the bad entry was reached.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "first"));
  }
}

// A bare 0600 mode, a mode with the regular-file type bits, and an MS-DOS entry with only the
// archive attribute must all count as regular files.
TEST_F(PayloadArchiveTest, RegularFilesByRecordedMode) {
  // Unix mode with and without the regular-file type bits, and an MS-DOS
  // creator's archive attribute.
  ASSERT_TRUE(
      unpack(makeZip({{.name = "plain", .data = "1", .external = 0600u << 16},
                      {.name = "typed", .data = "2", .external = 0100644u << 16},
                      {.name = "dos", .data = "3", .version_made_by = 20, .external = 0x20}})));
  EXPECT_EQ(unpacked(), (std::vector<std::string>{"dos", "plain", "typed"}));
}

TEST_F(PayloadArchiveTest, SizeLimitIsTheRecordedSize) {
  // The limit is inclusive: exactly kMaxPayloadEntrySize bytes pass, and one byte more fails.
  const std::string limit(kMaxPayloadEntrySize, '\0');
  ASSERT_TRUE(unpack(makeZip({{.name = "big", .data = limit}})));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "big"), kMaxPayloadEntrySize);

  TempDir other("veraro-unpack");
  auto refused =
      unpackPayload(makeZip({{.name = "big", .data = limit + "x"}}), other.path(), system_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid payload entry");
  // The oversized entry is refused before any of it is written.
  EXPECT_FALSE(std::filesystem::exists(other.path() / "big"));
}

TEST_F(PayloadArchiveTest, NamesCollidingByCaseFailOnTheSecondWithTheSystemsText) {
  // Both an exact duplicate and a name that differs only in case fail on the second entry; the
  // error text comes from the system's file creation, so only "exists" is checked.
  for (const char* second : {"Same.txt", "same.txt"}) {
    SCOPED_TRACE(second);
    TempDir dir("veraro-unpack");
    auto refused =
        unpackPayload(makeZip({{.name = "same.txt", .data = "1"}, {.name = second, .data = "2"}}),
                      dir.path(), system_);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("exists"), std::string::npos) << refused.error().text();
    // The first file keeps its bytes, so the second never overwrote it.
    EXPECT_EQ(testing::readFile(dir.path() / "same.txt"), "1");
  }
}

TEST_F(PayloadArchiveTest, ReaderChecksFailTheEntry) {
  // A CRC that does not match, and data longer than its recorded size (the
  // reader stops at the recorded size, whose CRC then differs).
  std::string bad_crc = makeZip({{.name = "a", .data = "hello"}});
  // Any CRC other than the real one will do.
  testing::patchZip(bad_crc, "a", testing::ZipField::Crc32, 0x12345678);
  std::string longer = makeZip({{.name = "a", .data = "hello world"}});
  testing::patchZip(longer, "a", testing::ZipField::UncompressedSize, 5);
  // Both faults surface as the reader's checksum error, prefixed "zip: read entry: ".
  for (const std::string* zip : {&bad_crc, &longer}) {
    TempDir dir("veraro-unpack");
    auto refused = unpackPayload(*zip, dir.path(), system_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "zip: read entry: checksum error");
  }
}

TEST_F(PayloadArchiveTest, BytesThatAreNoArchiveFail) {
  // Empty input, plain text and a run of repeated bytes all fail when the archive is opened, with
  // the same text.
  for (const std::string& bytes :
       {std::string(), std::string("not a zip"), std::string(100, 'P')}) {
    auto refused = unpack(bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "zip: not a valid zip file");
  }
}

}  // namespace
}  // namespace veraro
