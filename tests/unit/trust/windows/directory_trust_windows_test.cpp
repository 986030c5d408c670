// The system security source and the lock file against the real Windows API.
// The trust rule itself is tested over a fake source (security_rule_test);
// here only the reads that feed it, where Wine answers them faithfully.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "support/wine.hpp"
#include "trust/directory_trust.hpp"
#include "trust/windows/system_security_source.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

// Fixture giving each test its own temporary directory; dir_ is read from temp_ during
// construction, so temp_ must stay declared before it.
class DirectoryTrustWindowsTest : public ::testing::Test {
 protected:
  ::veraro::testing::TempDir temp_{"trust-test"};
  const fs::path dir_ = temp_.path();
};

// Directories report Directory and a regular file reports Other. A missing path gives an empty
// result for both entryKind and security rather than a kind or an empty descriptor.
TEST_F(DirectoryTrustWindowsTest, SystemSourceReadsKindsOwnerAndAccessList) {
  const auto source = makeSystemSecuritySource();
  std::ofstream(dir_ / "file").put('x');
  EXPECT_EQ(source->entryKind(dir_.native()), EntryKind::Directory);
  EXPECT_EQ(source->entryKind((dir_ / "file").native()), EntryKind::Other);
  EXPECT_FALSE(source->entryKind((dir_ / "missing").native()));
  EXPECT_FALSE(source->security((dir_ / "missing").native()));

  // Owners and access entries come back as string SIDs, which begin with "S-1-". The access list
  // may be absent, so it is only walked when present. Only allow and deny entries are required to
  // carry a SID.
  const auto security = source->security(dir_.native());
  ASSERT_TRUE(security) << security.error().text();
  ASSERT_TRUE(security->owner);
  EXPECT_TRUE(security->owner->starts_with("S-1-")) << *security->owner;
  if (security->entries) {
    for (const AccessEntry& entry : *security->entries) {
      if (entry.type == kAccessAllowedAceType || entry.type == kAccessDeniedAceType) {
        ASSERT_TRUE(entry.sid);
        EXPECT_TRUE(entry.sid->starts_with("S-1-")) << *entry.sid;
      }
    }
  }
}

// The root of the temporary directory's drive counts as a volume mount point. The temporary
// directory itself does not, even with a trailing backslash added.
TEST_F(DirectoryTrustWindowsTest, SystemSourceKnowsAVolumeRootFromADirectory) {
  const auto source = makeSystemSecuritySource();
  const std::wstring root = dir_.root_path().native();
  EXPECT_TRUE(source->isVolumeMountPoint(root)) << dir_.root_path();
  EXPECT_FALSE(source->isVolumeMountPoint(dir_.native() + L"\\"));
}

TEST_F(DirectoryTrustWindowsTest, RefusesRelativePathsAndAUsersTemporaryDirectory) {
  // "C:Program Files" names a drive but no root, so it is relative to that drive's current
  // directory and must be refused like the bare name. dir_ lies under the user's temporary
  // directory and is refused as well.
  for (const fs::path& path : {fs::path(L"Program Files"), fs::path(L"C:Program Files"), dir_}) {
    SCOPED_TRACE(path.string());
    const Status status = validateServiceDirectory(path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Denied);
  }
}

TEST_F(DirectoryTrustWindowsTest, LockFileThatIsASymbolicLinkNeedsRecovery) {
  const fs::path target = dir_ / "target";
  std::ofstream(target).put('x');
  const fs::path lock_dir = dir_ / "locked";
  fs::create_directory(lock_dir);
  const fs::path link = lock_dir / L"update.lock";
  // Link creation can fail without the privilege or developer setting. The test is then skipped,
  // not failed.
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "cannot create a symbolic link here: error " << ::GetLastError();
  }
  // Wine reports success but leaves no reparse point behind.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << (testing::runningUnderWine() ? "Wine " : "")
                 << "created no reparse point for the symbolic link";
  }
  // update.lock is a link to a one-byte file, and locking it must fail with Recovery. The target
  // still holding its one byte shows the lock neither truncated nor wrote through the link.
  const auto lock = lockUpdateDirectory(lock_dir);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), Code::Recovery);
  EXPECT_EQ(fs::file_size(target), 1U);
}

}  // namespace
}  // namespace veraro
