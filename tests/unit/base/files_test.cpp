/*
 * Tests readFileLimited and replaceFile inside a fresh temporary directory for each test.
 * readFileLimited must accept a file of exactly its byte limit, refuse one more byte with a "file
 * too large" detail, and report a missing file with the platform's system error. replaceFile must
 * leave owner-only permissions on POSIX. When it fails, it must leave neither a changed target nor
 * a stray file behind.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace veraro {
namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir. dir_ is declared after temp_, so it is initialised from an
// already created directory.
class FilesTest : public ::testing::Test {
 protected:
  static void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The listing is sorted so that a test can compare the whole directory and catch any leftover
  // temporary file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ::veraro::testing::TempDir temp_{"files-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, ReadFileLimitedAcceptsExactlyTheLimit) {
  const fs::path path = dir_ / "data";
  write(path, std::string(100, 'x'));
  EXPECT_EQ(readFileLimited(path, 100), std::string(100, 'x'));
  EXPECT_EQ(readFileLimited(path, 1'000'000), std::string(100, 'x'));

  const auto too_long = readFileLimited(path, 99);
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().detail().find("file too large"), std::string::npos);

  write(path, "");
  EXPECT_EQ(readFileLimited(path, 0), "");
}

TEST_F(FilesTest, ReadFileLimitedReportsMissingFile) {
  const auto missing = readFileLimited(dir_ / "absent", 10);
  ASSERT_FALSE(missing);
#ifdef _WIN32
  // A missing file is reported in the platform's own error domain and code, not as a generic
  // failure.
  EXPECT_EQ(missing.error().sysDomain(), SysDomain::Windows);
  EXPECT_EQ(missing.error().sysCode(), ERROR_FILE_NOT_FOUND);
#else
  EXPECT_EQ(missing.error().sysDomain(), SysDomain::Errno);
  EXPECT_EQ(missing.error().sysCode(), ENOENT);
#endif
}

TEST_F(FilesTest, ReplaceFileSwapsContentWithOwnerOnlyPermissions) {
  const fs::path path = dir_ / "state.json";
  write(path, "old");
  ASSERT_TRUE(replaceFile(path, "new content"));
  EXPECT_EQ(read(path), "new content");
#ifndef _WIN32
  // write created "old" with default permissions, and the replaced file must carry exactly owner
  // read and write.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  ASSERT_TRUE(replaceFile(dir_ / "fresh", ""));
  EXPECT_EQ(read(dir_ / "fresh"), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"fresh", "state.json"}));
}

TEST_F(FilesTest, FailedReplaceLeavesNothingBehind) {
  const fs::path path = dir_ / "target";
  write(path, "old");

  // A parent directory that does not exist must fail without being created.
  EXPECT_FALSE(replaceFile(dir_ / "missing" / "target", "new"));

  fs::create_directory(dir_ / "occupied");
  write(dir_ / "occupied" / "inside", "keep");
  // Replacing a non-empty directory must fail with a system error, and its content must survive.
  const auto onto_directory = replaceFile(dir_ / "occupied", "new");
  ASSERT_FALSE(onto_directory);
  EXPECT_NE(onto_directory.error().sysDomain(), SysDomain::None);

  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(read(dir_ / "occupied" / "inside"), "keep");
  // The listing shows that neither failed attempt left a temporary file.
  EXPECT_EQ(names(), (std::vector<std::string>{"occupied", "target"}));
}

}  // namespace
}  // namespace veraro
