// After the rename the directory is flushed so that the new name survives a
// crash. When only that flush fails the new file is already in place: the
// replace is done, not failed, and says that it is not yet durable.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/linux/replace_file.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

class ReplaceFileLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ / "target", std::ios::binary) << "old"; }
  std::string read() const {
    std::ifstream in(dir_ / "target", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      out.push_back(entry.path().filename().string());
    }
    return out;
  }

  ::veraro::testing::TempDir temp_{"replace-file-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ReplaceFileLinuxTest, DirectorySyncDecidesOnlyDurability) {
  struct Case {
    const char* name;
    int sync_errno;  // 0: the flush succeeds
  };
  for (const Case c : {Case{"flushed", 0}, Case{"flush fails", EIO}}) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> synced;
    const auto replaced =
        replaceFile(dir_ / "target", c.name, {}, [&](const fs::path& directory) -> Status {
          synced.push_back(directory);
          if (c.sync_errno != 0) {
            return fail(Error::fromErrno("fsync", c.sync_errno));
          }
          return {};
        });
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(read(), c.name);
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
    EXPECT_EQ(synced, std::vector<fs::path>{dir_});
    EXPECT_EQ(replaced->durable(), c.sync_errno == 0);
    if (!replaced->durable()) {
      EXPECT_EQ(replaced->not_durable->sysCode(), c.sync_errno);
    }
  }
}

}  // namespace
}  // namespace veraro
