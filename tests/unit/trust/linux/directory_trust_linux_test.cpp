// The Linux directory trust check and lock file on real directories, made by
// the test below the temporary directory and changed with chown and chmod
// (needs root).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

// An owner and group other than root, set with lchown in the cases below.
constexpr uid_t kUser = 1000;
constexpr gid_t kGroup = 1000;

// Each test builds its own trees under a fresh temporary directory. Changing an owner to another
// id needs root, so SetUp skips the test unless the effective uid is 0.
class DirectoryTrustLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "owners can only be changed as root";
    }
    temp_.emplace("trust-test");
    base_ = temp_->path();
    // The base directory is made 0755 before the walk is checked, so later refusals come from the
    // tree a case changes and not from the path above it.
    setMode(base_, 0755);
    // The walk passes the temporary directory (root's, sticky, writable by
    // all) and everything above it.
    const auto above = validateServiceDirectory(base_);
    ASSERT_TRUE(above) << above.error().text();
    // The shared tree for tests that need only one; the table test makes its own tree per case.
    dir_ = makeTree("tree");
  }

  // A fresh root-only base/<name>/service; returns the service directory.
  fs::path makeTree(const std::string& name) const {
    // Both new directories are chmod'd, because create_directories applies the umask.
    const fs::path dir = base_ / name / "service";
    fs::create_directories(dir);
    setMode(dir.parent_path(), 0755);
    setMode(dir, 0755);
    return dir;
  }
  static void setMode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  static void setOwner(const fs::path& path, uid_t uid, gid_t gid) {
    // lchown changes a link itself rather than its target.
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  }

  // Held in an optional so nothing is created when SetUp skips before the root check.
  std::optional<::veraro::testing::TempDir> temp_;
  fs::path base_;
  fs::path dir_;
};

enum class Verdict : std::uint8_t { Trusted, Refused };

// Each case gets the parent and the service directory of a fresh tree.
struct Case {
  const char* name;
  // Changes a fresh tree; returns the path to check.
  std::function<fs::path(const fs::path& parent, const fs::path& dir)> change;
  Verdict verdict;
};

// A fresh tree per case keeps one case's owner, mode or link from leaking into the next.
TEST_F(DirectoryTrustLinuxTest, RefusesWhatAnyoneButRootCouldChange) {
  const std::vector<Case> cases = {
      {"root only", [](auto&, auto& dir) { return dir; }, Verdict::Trusted},
      // The checked directory: adding entries counts.
      {"group-writable, root's group",
       [](auto&, auto& dir) {
         setMode(dir, 0775);
         return dir;
       },
       Verdict::Trusted},
      {"group-writable, another group",
       [](auto&, auto& dir) {
         setOwner(dir, 0, kGroup);
         setMode(dir, 0775);
         return dir;
       },
       Verdict::Refused},
      {"another group, not writable",
       [](auto&, auto& dir) {
         setOwner(dir, 0, kGroup);
         return dir;
       },
       Verdict::Trusted},
      {"writable by others",
       [](auto&, auto& dir) {
         setMode(dir, 0757);
         return dir;
       },
       Verdict::Refused},
      {"sticky and writable by everyone",
       [](auto&, auto& dir) {
         // The sticky bit does not help the checked directory, because anyone could still add
         // entries to it.
         setMode(dir, 01777);
         return dir;
       },
       Verdict::Refused},
      {"owned by a user",
       [](auto&, auto& dir) {
         setOwner(dir, kUser, 0);
         return dir;
       },
       Verdict::Refused},
      // A parent: only renaming or removing entries counts.
      {"parent owned by a user",
       [](auto& parent, auto& dir) {
         setOwner(parent, kUser, 0);
         return dir;
       },
       Verdict::Refused},
      {"parent writable by everyone without the sticky bit",
       [](auto& parent, auto& dir) {
         setMode(parent, 0777);
         return dir;
       },
       Verdict::Refused},
      {"parent writable by everyone with the sticky bit",
       [](auto& parent, auto& dir) {
         // This passes because on a parent only renaming or removing entries matters, and the
         // sticky bit stops others from removing entries they do not own.
         setMode(parent, 01777);
         return dir;
       },
       Verdict::Trusted},
      {"parent group-writable without the sticky bit",
       [](auto& parent, auto& dir) {
         // The owner stays root, but write access goes to a group other than root's, with no
         // sticky bit.
         setOwner(parent, 0, kGroup);
         setMode(parent, 0775);
         return dir;
       },
       Verdict::Refused},
      // What the names are.
      {"the directory is a symbolic link",
       [](auto& parent, auto& dir) {
         fs::create_directory_symlink(dir, parent / "link");
         return parent / "link";
       },
       Verdict::Refused},
      {"a parent is a symbolic link",
       [](auto& parent, auto&) {
         // The link points at the parent itself, so the returned path reaches the real service
         // directory through a link.
         fs::create_directory_symlink(parent, parent / "link");
         return parent / "link" / "service";
       },
       Verdict::Refused},
      {"a file",
       [](auto& parent, auto&) {
         std::ofstream(parent / "file").put('x');
         return parent / "file";
       },
       Verdict::Refused},
      {"missing", [](auto& parent, auto&) { return parent / "missing"; }, Verdict::Refused},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path dir = makeTree("case-" + std::to_string(i));
    // The case's own changes are applied to the new tree before the check runs.
    const fs::path path = cases[i].change(dir.parent_path(), dir);
    const Status status = validateServiceDirectory(path);
    if (cases[i].verdict == Verdict::Trusted) {
      EXPECT_TRUE(status) << status.error().text();
      continue;
    }
    // A refusal must carry the Denied code with no cause attached.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Denied);
    EXPECT_TRUE(status.error().causes().empty()) << status.error().text();
  }
}

TEST_F(DirectoryTrustLinuxTest, CleansTheTextButRefusesRelativeAndDotDotPaths) {
  // The parent path already starts with '/', so this text begins with two slashes and also has
  // doubled slashes, "." and a trailing slash; once cleaned, it must be accepted.
  EXPECT_TRUE(validateServiceDirectory("/" + dir_.parent_path().string() + "//./service/"));
  // The root directory alone passes the walk.
  EXPECT_TRUE(validateServiceDirectory("/"));
  for (const fs::path& path :
       {fs::path("tmp"), fs::path(""), dir_.relative_path(), dir_ / ".." / "service"}) {
    SCOPED_TRACE(path.string());
    const Status status = validateServiceDirectory(path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Denied);
  }
}

// setfacl's binary form of an access list (acl_ea_header, acl_ea_entry).
std::vector<std::uint8_t> accessList(uid_t writer) {
  // Each field is written least significant byte first, using `bytes` bytes.
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  put(2, 4);  // version
  const std::array<std::array<std::uint32_t, 3>, 5> entries = {{
      {0x01, 7, 0xFFFFFFFF},  // owner rwx
      {0x02, 7, writer},      // named user rwx
      {0x04, 5, 0xFFFFFFFF},  // owning group r-x
      {0x10, 7, 0xFFFFFFFF},  // mask rwx
      {0x20, 5, 0xFFFFFFFF},  // others r-x
  }};
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}

TEST_F(DirectoryTrustLinuxTest, GroupBitsOfAnAccessListAreNotRootsGroup) {
  const auto list = accessList(kUser);
  // Writing the attribute installs the access list directly; filesystems without POSIX access
  // lists reject it, and the test is skipped.
  if (::setxattr(dir_.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) != 0) {
    GTEST_SKIP() << "no POSIX access lists here: errno " << errno;
  }
  // Mode 0775 with group 0, yet the group bits now grant uid 1000 write.
  struct stat info {};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  // The mode and group alone match the trusted "group-writable, root's group" case, so only
  // reading the access list can lead to this refusal.
  ASSERT_EQ(info.st_mode & 07777, 0775U);
  ASSERT_EQ(info.st_gid, 0U);
  const Status status = validateServiceDirectory(dir_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::Denied);
}

TEST_F(DirectoryTrustLinuxTest, LockFileIsPrivateAndNeverALinkOrSpecialFile) {
  // The lock file is created inside the directory with mode 0600.
  const auto lock = lockUpdateDirectory(dir_);
  ASSERT_TRUE(lock) << lock.error().text();
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "update.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  const fs::path target = base_ / "target";
  std::ofstream(target).put('x');
  // In each case, something named update.lock already exists in a fresh directory before the lock
  // is taken.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"link to a file", [&](const fs::path& name) { fs::create_symlink(target, name); }},
      {"dangling link", [&](const fs::path& name) { fs::create_symlink(base_ / "none", name); }},
      {"fifo", [](const fs::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const fs::path dir = base_ / name;
    fs::create_directory(dir);
    make(dir / "update.lock");
    const auto other = lockUpdateDirectory(dir);
    ASSERT_FALSE(other);
    // These are refused with Recovery rather than Denied.
    EXPECT_EQ(other.error().code(), Code::Recovery);
  }
  // Nothing was created or locked through a link.
  EXPECT_FALSE(fs::exists(base_ / "none"));
  EXPECT_EQ(fs::file_size(target), 1U);
}

}  // namespace
}  // namespace veraro
