/*
 * Exercises the Linux system setup: creating a private work directory, creating new files that
 * refuse links and names differing only by case, and finding pwsh through PATH. Process-wide state
 * changed by a test (umask, PATH, working directory) is put back before the assertions, so a
 * failed assertion does not leak it into other tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "setup/setup_system.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using testing::TempDir;

TEST(LinuxSetupSystem, WorkDirectoryIsPrivateAndNew) {
  TempDir parent;
  auto system = makeSystemSetup();
  const std::filesystem::path dir = parent.path() / "VERARO-Setup-0";
  // With the umask at 0, the 0700 mode must come from the call itself and not from the process
  // mask.
  const mode_t old_mask = ::umask(0);
  auto created = system->createPrivateDirectory(dir);
  ::umask(old_mask);
  ASSERT_TRUE(created) << created.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so these must be clear as well.
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  EXPECT_EQ(info.st_uid, ::geteuid());
  auto again = system->createPrivateDirectory(dir);
  ASSERT_FALSE(again);
  // The second create fails, and its message carries the system's text for an existing file.
  EXPECT_NE(again.error().text().find("File exists"), std::string::npos);
}

TEST(LinuxSetupSystem, NewFilesRefuseLinksAndNamesEqualButForCase) {
  TempDir dir;
  auto system = makeSystemSetup();
  // The link points to an existing file outside the directory.
  std::filesystem::create_symlink("/etc/passwd", dir.path() / "link");
  // Both the link's own name and the same name in capitals must be refused.
  for (const char* name : {"link", "LINK"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(system->createNewFile(dir.path() / name));
  }
  auto file = system->createNewFile(dir.path() / "a.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("abc"));
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(testing::readFile(dir.path() / "a.txt"), "abc");
  // Refused because a.txt already exists under the same name in another case.
  EXPECT_FALSE(system->createNewFile(dir.path() / "A.TXT"));
}

TEST(LinuxSetupSystem, PowerShellIsPwshFromAnAbsolutePathEntry) {
  TempDir dir;
  const std::filesystem::path pwsh = dir.path() / "pwsh";
  testing::writeFile(pwsh, "#!/bin/sh\n");
  std::filesystem::permissions(pwsh, std::filesystem::perms::owner_all);
  // PATH may be unset, so an empty string is saved in that case.
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  auto system = makeSystemSetup();
  // A relative entry that holds a pwsh is passed over.
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", (".:" + dir.path().string()).c_str(), 1);
  auto found = system->powerShellProgram();
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = system->powerShellProgram();
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path("/");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, pwsh);
  EXPECT_EQ(found->apartment, PowerShellApartment::None);
  ASSERT_FALSE(missing);
  // When no entry holds pwsh, the error text is fixed.
  EXPECT_EQ(missing.error().text(), "pwsh: executable file not found in $PATH");
}

}  // namespace
}  // namespace veraro
