// The update lock through the real file system, the same on both platforms:
// one holder at a time, released by closing, the file left in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

class UpdateLockTest : public ::testing::Test {
 protected:
  ::veraro::testing::TempDir temp_{"update-lock-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(UpdateLockTest, OneHolderAtATimeUntilItCloses) {
  auto first = lockUpdateDirectory(dir_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->held());

  // A second open of the same file conflicts even in the same process.
  const auto second = lockUpdateDirectory(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Code::UpdateBusy);
  EXPECT_TRUE(second.error().causes().empty());

  // Moving the lock moves the hold, and the moved-from object releases nothing.
  UpdateLock moved = std::move(*first);
  first = lockUpdateDirectory(dir_);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), Code::UpdateBusy);

  moved.close();
  EXPECT_FALSE(moved.held());
  const auto third = lockUpdateDirectory(dir_);
  ASSERT_TRUE(third) << third.error().text();

  // The file stays, empty, for the next holder.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "update.lock"));
  EXPECT_EQ(fs::file_size(dir_ / "update.lock"), 0U);
}

TEST_F(UpdateLockTest, ReleasedWhenTheLockIsDestroyed) {
  {
    const auto lock = lockUpdateDirectory(dir_);
    ASSERT_TRUE(lock) << lock.error().text();
  }
  EXPECT_TRUE(lockUpdateDirectory(dir_));
  EXPECT_TRUE(fs::exists(dir_ / "update.lock"));
}

TEST_F(UpdateLockTest, AnythingButAFileNeedsRecovery) {
  fs::create_directory(dir_ / "locked-dir");
  fs::create_directory(dir_ / "locked-dir" / "update.lock");
  for (const fs::path& dir : {dir_ / "locked-dir", dir_ / "missing"}) {
    SCOPED_TRACE(dir.string());
    const auto lock = lockUpdateDirectory(dir);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().code(), Code::Recovery);
    EXPECT_TRUE(lock.error().causes().empty());
    EXPECT_EQ(lock.error().sysDomain(), SysDomain::None);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace veraro
