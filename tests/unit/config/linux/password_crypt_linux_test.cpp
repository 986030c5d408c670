// The Linux stand-in for the system's secret protection. Built on Linux only.
#if defined(__linux__)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/password_crypt.hpp"
#include "config/secrets.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

// Points the key location at a scratch directory for the test's duration.
class LinuxPasswordCryptTest : public ::testing::Test {
 protected:
  // Any existing VERARO_SECRET_KEY_DIR is kept so TearDown can restore it; otherwise the scratch
  // path would stay in the environment for later tests in the process.
  void SetUp() override {
    if (const char* old = std::getenv("VERARO_SECRET_KEY_DIR")) {
      saved_ = old;
    }
    // Keys go in their own subdirectory so the concurrency test can count exactly the files the
    // crypt created.
    key_dir_ = scratch_.path() / "keys";
    ::setenv("VERARO_SECRET_KEY_DIR", key_dir_.c_str(), 1);
  }
  // The variable is restored or removed, whichever matches its state before SetUp.
  void TearDown() override {
    if (saved_) {
      ::setenv("VERARO_SECRET_KEY_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("VERARO_SECRET_KEY_DIR");
    }
  }
  // One key file per effective uid: uid 1000 gives keys/secret-key-1000.
  fs::path keyFile() const { return key_dir_ / ("secret-key-" + std::to_string(::geteuid())); }

  test::ConfigDir scratch_;
  fs::path key_dir_;
  std::optional<std::string> saved_;
};

// Protecting the same password twice gives different text, the key file is private, a new instance
// opens the text, and a wrong context or one flipped bit is refused as Code::Config.
TEST_F(LinuxPasswordCryptTest, RoundTripIsBoundToTheContext) {
  auto crypt = makeSystemPasswordCrypt();
  auto first = protectPassword(*crypt, "s3cret", "ctx-a");
  auto second = protectPassword(*crypt, "s3cret", "ctx-a");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);  // a fresh nonce every time

  // The key was created private to the account, and a second instance reads
  // the same key.
  struct stat info {};
  // The key file must be exactly mode 0600, owned by the effective uid and 32 bytes long.
  ASSERT_EQ(::stat(keyFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_size, 32);

  auto reopened = makeSystemPasswordCrypt();
  auto opened = unprotectPassword(*reopened, *first, "ctx-a");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), "s3cret");

  auto other = unprotectPassword(*crypt, *first, "ctx-b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Code::Config);

  // substr(9) strips the 9-character "dpapi-v1:" prefix; flipping the low bit of byte 14 of the
  // sealed data must make opening fail instead of returning altered text.
  auto sealed = base64Decode(first->substr(9));
  ASSERT_TRUE(sealed);
  (*sealed)[14] ^= 1;
  auto damaged = unprotectPassword(*crypt, "dpapi-v1:" + base64Encode(*sealed), "ctx-a");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), Code::Config);
}

// Eight threads each make their own crypt and protect a different password while no key exists
// yet; every result must open with one later instance, and one key file must remain, so racing
// first uses all ended up with the same key.
TEST_F(LinuxPasswordCryptTest, ConcurrentFirstUseSharesOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> stored(kThreads);
  {
    // The jthreads join at the end of this block, so every entry of stored is written before it is
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&stored, i] {
        auto crypt = makeSystemPasswordCrypt();
        auto out = protectPassword(*crypt, "pw" + std::to_string(i), "ctx");
        // A failed protect leaves an empty string, which then fails to open and is reported with
        // the thread's index.
        stored[static_cast<std::size_t>(i)] = out ? *out : std::string();
      });
    }
  }
  auto crypt = makeSystemPasswordCrypt();
  for (int i = 0; i < kThreads; ++i) {
    auto opened = unprotectPassword(*crypt, stored[static_cast<std::size_t>(i)], "ctx");
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(opened->view(), "pw" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(key_dir_), fs::directory_iterator()), 1);
}

// A group-readable key is refused for both opening and protecting, and accepted again once it is
// back at 0600.
TEST_F(LinuxPasswordCryptTest, RefusesAKeyFileThatIsNotPrivate) {
  auto crypt = makeSystemPasswordCrypt();
  auto stored = protectPassword(*crypt, "pw", "ctx");
  ASSERT_TRUE(stored);

  ASSERT_EQ(::chmod(keyFile().c_str(), 0640), 0);
  auto loose = unprotectPassword(*crypt, *stored, "ctx");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().code(), Code::Config);
  EXPECT_FALSE(protectPassword(*crypt, "pw", "ctx"));
  ASSERT_EQ(::chmod(keyFile().c_str(), 0600), 0);
  EXPECT_TRUE(unprotectPassword(*crypt, *stored, "ctx"));

  // Only root may chown; a key owned by uid 4321 must be refused, and ownership is then given back
  // to root, the effective uid here.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(keyFile().c_str(), 4321, 4321), 0);
    EXPECT_FALSE(unprotectPassword(*crypt, *stored, "ctx"));
    ASSERT_EQ(::chown(keyFile().c_str(), 0, 0), 0);
  }

  // A link in the key's place is not followed.
  const fs::path real = key_dir_ / "real-key";
  fs::rename(keyFile(), real);
  // The link points to the private, correctly sized key, so only the link itself can cause the
  // refusal.
  fs::create_symlink(real, keyFile());
  EXPECT_FALSE(unprotectPassword(*crypt, *stored, "ctx"));

  // Nor is a key of the wrong size used.
  fs::remove(keyFile());
  // A 5-byte file with owner-only permissions is refused for its size alone.
  std::ofstream(keyFile()) << "short";
  fs::permissions(keyFile(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(unprotectPassword(*crypt, *stored, "ctx"));
}

}  // namespace
}  // namespace veraro

#endif  // defined(__linux__)
