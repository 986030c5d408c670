// The test package as the build made it, read back with the zip library.

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/encoding.hpp"
#include "fakes/fake_setup_system.hpp"
#include "setup/manifest.hpp"
#include "setup/payload_archive.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using testing::TempDir;

// The package directory comes from a build-time definition, so these tests read the archive and
// manifest the build actually produced rather than fixtures made here.
const std::filesystem::path kPackage = VERARO_TEST_PACKAGE_DIR;

// Lowercases each character through asciiLower so the sort below compares names without regard to
// ASCII case; for example "Zeta" folds to "zeta" and so sorts after "alpha".
std::string folded(std::string text) {
  for (char& c : text) {
    c = asciiLower(c);
  }
  return text;
}

TEST(TestPackage, EntriesFollowThePackageFormat) {
  // Reads the archive with minizip directly rather than through unpackPayload, so header fields
  // the installer never looks at can still be checked.
  unzFile zip = unzOpen64((kPackage / "payload.zip").string().c_str());
  ASSERT_NE(zip, nullptr);
  unz_global_info64 global{};
  ASSERT_EQ(unzGetGlobalInfo64(zip, &global), UNZ_OK);
  EXPECT_EQ(global.size_comment, 0U);
  EXPECT_LE(global.number_entry, kMaxPayloadEntries);
  std::vector<std::string> names;
  // The loop stops on the first result other than UNZ_OK, whether that is the end of the list or a
  // read error; the count check after the loop catches an early stop.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    std::string name(256, '\0');
    ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()),
                                      nullptr, 0, nullptr, 0),
              UNZ_OK);
    // Cuts the 256-byte buffer down to the recorded name length so its trailing NULs do not reach
    // the comparisons below.
    name.resize(info.size_filename);
    SCOPED_TRACE(name);
    names.push_back(name);
    EXPECT_EQ(info.compression_method, 8U);    // deflate
    EXPECT_EQ(info.dosDate, 0x28210000U);      // 2000-01-01 00:00:00
    EXPECT_EQ(info.version >> 8, 3U);          // made by Unix
    EXPECT_EQ(info.external_fa, 0600U << 16);  // 0600, no type bits
    EXPECT_EQ(info.size_file_extra, 0U);
    EXPECT_EQ(info.size_file_comment, 0U);
    EXPECT_EQ(info.flag & 0x8U, 0U);  // sizes in the local header
    // The local header carries no extra field either.
    ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
    EXPECT_EQ(unzGetLocalExtrafield(zip, nullptr, 0), 0);
    ASSERT_EQ(unzCloseCurrentFile(zip), UNZ_OK);
  }
  unzClose(zip);
  // Confirms that the walk reached every entry the central directory counts.
  EXPECT_EQ(names.size(), global.number_entry);
  std::vector<std::string> sorted = names;
  // stable_sort keeps names that fold equal in their archive order, so the test passes only if the
  // archive is already ordered by folded name; for example the order "B", "a" sorts to "a", "B"
  // and fails.
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return folded(a) < folded(b);
  });
  EXPECT_EQ(names, sorted);
}

TEST(TestPackage, ManifestListsEveryOtherMemberWithItsDigest) {
  const std::string zip = testing::readFile(kPackage / "payload.zip");
  TempDir dir("veraro-package");
  testing::FakeSetupSystem system(dir.path());
  // Unpacks through the same function the installer uses, with the fake system rooted at the
  // temporary directory.
  ASSERT_TRUE(unpackPayload(zip, dir.path(), system));
  const std::string text = testing::readFile(dir.path() / "package.json");
  // The unpacked manifest must match, byte for byte, the copy the build left beside the archive.
  EXPECT_EQ(text, testing::readFile(kPackage / "package.json"));
  auto manifest = decodeManifestView(text);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->product, "VERARO-VM-TEST");
  std::vector<std::string> members;
  // Every unpacked file except the manifest counts as a member; after sorting, the equality below
  // holds only if manifest->files also iterates in sorted order.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() != "package.json") {
      members.push_back(entry.path().filename().string());
    }
  }
  std::sort(members.begin(), members.end());
  std::vector<std::string> listed;
  for (const auto& [name, digest] : manifest->files) {
    // The second argument to isLowerHex is a byte count, as the 16 for the 32-character suffix in
    // the setup run tests shows, so 32 here asks for 64 hex digits, the length of a SHA-256
    // digest.
    EXPECT_TRUE(isLowerHex(digest, 32)) << name;
    listed.push_back(name);
  }
  EXPECT_EQ(listed, members);
  // Recomputes each listed digest over the unpacked file.
  EXPECT_TRUE(verifyPayloadFiles(*manifest, dir.path()));
  EXPECT_TRUE(manifest->files.contains("setup-vpn-menu.ps1"));
  EXPECT_TRUE(manifest->files.contains("THIRD_PARTY_NOTICES.txt"));
  // The manifest is compact JSON in its declared key order.
  EXPECT_TRUE(text.starts_with(R"({"product":"VERARO-VM-TEST","version":"0.4.7.0",)"
                               R"("architecture":"amd64","package_profile":"HyperVTest",)"
                               R"("minimum_windows_build":10240,"driver_backend":"wintun",)"
                               R"("wintun_version":"0.14.1","files":{)"))
      << text;
}

TEST(TestPackage, NoticesNameTheLinkedComponentsInCrlfText) {
  const std::string zip = testing::readFile(kPackage / "payload.zip");
  TempDir dir("veraro-package");
  testing::FakeSetupSystem system(dir.path());
  ASSERT_TRUE(unpackPayload(zip, dir.path(), system));
  const std::string notices = testing::readFile(dir.path() / "THIRD_PARTY_NOTICES.txt");
  // Most names are searched with CRLF before them, and zlib and minizip with CRLF after as well,
  // so a match also proves those line breaks; the two license names may appear anywhere.
  for (const char* component : {"\r\nOpenSSL ", "\r\nBoost", "\r\nnlohmann/json", "\r\nzlib\r\n",
                                "\r\nminizip\r\n", "Apache License", "Boost Software License"}) {
    EXPECT_NE(notices.find(component), std::string::npos) << component;
  }
  // Checks every LF; the at > 0 test also rejects a bare LF as the first byte, which has no byte
  // before it, and ASSERT stops at the first bad line.
  for (std::size_t at = notices.find('\n'); at != std::string::npos;
       at = notices.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && notices[at - 1] == '\r') << "a line ends without CR at " << at;
  }
}

}  // namespace
}  // namespace veraro
