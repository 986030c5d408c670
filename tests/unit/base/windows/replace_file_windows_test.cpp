// The atomic replace through MoveFileExW, on wide (non-ASCII) names and with
// a target that another handle holds open.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

class ReplaceFileWindowsTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<fs::path> names() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A name outside the ANSI code page proves the wide API is used.
  ::veraro::testing::TempDir temp_{fs::path(L"replace-\u00e9\u7d50")};
  const fs::path dir_ = temp_.path();
};

TEST_F(ReplaceFileWindowsTest, ReplacesUnderAWideNameAndLeavesOnlyTheTarget) {
  const fs::path path = dir_ / L"\u8a2d\u5b9a.json";
  ASSERT_TRUE(replaceFile(path, "first"));
  ASSERT_TRUE(replaceFile(path, std::string("second\0with nul", 15)));
  EXPECT_EQ(read(path), std::string("second\0with nul", 15));
  EXPECT_EQ(names(), std::vector<fs::path>{path.filename()});
}

TEST_F(ReplaceFileWindowsTest, TargetHeldOpenWithoutDeleteSharingKeepsOldContent) {
  const fs::path path = dir_ / L"state.json";
  ASSERT_TRUE(replaceFile(path, "old"));

  // Another reader that does not allow the name to be replaced under it.
  const HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  const auto replaced = replaceFile(path, "new");
  ::CloseHandle(reader);

  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().sysDomain(), SysDomain::Windows);
  EXPECT_TRUE(replaced.error().sysCode() == ERROR_SHARING_VIOLATION ||
              replaced.error().sysCode() == ERROR_ACCESS_DENIED)
      << replaced.error().text();
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(names(), std::vector<fs::path>{path.filename()});  // no temporary file left
}

}  // namespace
}  // namespace veraro
