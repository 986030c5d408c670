/*
 * Tests saveLogin, saveIdentityLogin and rememberedPassword against a real configuration file in a
 * scratch directory, with a fake crypt in place of the system one. Each test starts from a valid
 * configuration that already remembers a password for another account, so both rewritten and
 * untouched fields show. A remembered password is bound to the endpoint and the account. Turning
 * remembering off, or saving an identity token, clears the stored password without calling the
 * crypt. Failed saves must leave the file unchanged with no stray files beside it, and a save must
 * wait for configurationLock.
 */
#include "config/login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/secrets.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro {
namespace {

using test::ConfigDir;
using testing::FakePasswordCrypt;

class SaveLoginTest : public ::testing::Test {
 protected:
  // The seeded values differ from anything the tests save, so each field shows whether saveLogin
  // rewrote it or kept it.
  void SetUp() override {
    json::Value value = test::validConfigJson();
    value["identity_email"] = "old@example.com";
    value["account"] = "previous";
    value["remember_password"] = true;
    value["encrypted_password"] = "dpapi-v1:AAAA";
    dir_.write(value.dump());
  }

  // Decodes the file as it is on disk; a failed decode marks the test failed but returns a default
  // Config so the caller's checks still run.
  Config load() {
    auto config = decodeConfigFile(dir_.file());
    EXPECT_TRUE(config) << config.error().text();
    return config.value_or(Config{});
  }

  ConfigDir dir_;
  FakePasswordCrypt crypt_;
};

TEST_F(SaveLoginTest, rememberedPasswordIsBoundToEndpointAndAccount) {
  ASSERT_TRUE(saveLogin(dir_.file(), "alice", "alice@example.com", SecretString("pw-1"),
                        RememberPassword::Yes, crypt_));
  Config config = load();
  EXPECT_EQ(config.account, "alice");
  EXPECT_TRUE(config.remember_password);
  EXPECT_EQ(config.identity_email, "alice@example.com");
  EXPECT_EQ(config.password_note, kPasswordNote);
  EXPECT_TRUE(config.encrypted_password.starts_with("dpapi-v1:"));
  // No temporary or leftover files may remain beside the configuration after a successful write.
  EXPECT_TRUE(dir_.strayNames().empty());

  auto password = rememberedPassword(config, crypt_);
  ASSERT_TRUE(password) << password.error().text();
  EXPECT_EQ(password->view(), "pw-1");

  // Changing only the endpoint or only the account changes the context the password was bound to,
  // so the same stored text no longer opens.
  Config moved = config;
  moved.endpoint = "https://other.example";
  auto other_endpoint = rememberedPassword(moved, crypt_);
  ASSERT_FALSE(other_endpoint);
  EXPECT_EQ(other_endpoint.error().code(), Code::Config);

  moved = config;
  moved.account = "bob";
  auto other_account = rememberedPassword(moved, crypt_);
  ASSERT_FALSE(other_account);
  EXPECT_EQ(other_account.error().code(), Code::Config);

  // A crypt built with a different name must not open text protected by crypt_.
  FakePasswordCrypt other_user("someone-else");
  EXPECT_FALSE(rememberedPassword(config, other_user));
}

// An empty email keeps the stored one, and calls staying at 0 shows the crypt was never asked to
// protect anything.
TEST_F(SaveLoginTest, RememberOffRemovesTheStoredPasswordAndKeepsTheEmail) {
  ASSERT_TRUE(
      saveLogin(dir_.file(), "alice", "", SecretString("pw"), RememberPassword::No, crypt_));
  Config config = load();
  EXPECT_EQ(config.account, "alice");
  EXPECT_FALSE(config.remember_password);
  EXPECT_TRUE(config.encrypted_password.empty());
  EXPECT_EQ(config.identity_email, "old@example.com");
  EXPECT_EQ(crypt_.calls, 0);

  // Having no stored password is a success with an empty secret, not an error.
  auto password = rememberedPassword(config, crypt_);
  ASSERT_TRUE(password);
  EXPECT_TRUE(password->empty());
}

// A password with the "kiv:" prefix is treated as a token, so the request to remember it is
// ignored and the crypt is never called.
TEST_F(SaveLoginTest, IdentityTokensAreNeverRemembered) {
  ASSERT_TRUE(saveLogin(dir_.file(), "alice", "", SecretString("kiv:token"), RememberPassword::Yes,
                        crypt_));
  Config config = load();
  EXPECT_FALSE(config.remember_password);
  EXPECT_TRUE(config.encrypted_password.empty());
  EXPECT_EQ(crypt_.calls, 0);
}

TEST_F(SaveLoginTest, FailuresLeaveTheFileUnchanged) {
  const std::string before = dir_.read();

  // An empty password is refused as Code::Auth before anything is written.
  auto empty = saveLogin(dir_.file(), "alice", "", SecretString(""), RememberPassword::Yes, crypt_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), Code::Auth);
  EXPECT_EQ(dir_.read(), before);

  // Whatever error the crypt reports, saveLogin returns Code::Config and writes nothing, including
  // temporary files.
  crypt_.failure = Error::plain("protection unavailable");
  auto protect =
      saveLogin(dir_.file(), "alice", "", SecretString("pw"), RememberPassword::Yes, crypt_);
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error().code(), Code::Config);
  EXPECT_EQ(dir_.read(), before);
  EXPECT_TRUE(dir_.strayNames().empty());
}

TEST_F(SaveLoginTest, UnreadableConfigurationIsInvalid) {
  // Truncated JSON makes the save fail instead of overwriting the unreadable file.
  dir_.write("{\"endpoint\":");
  auto saved =
      saveLogin(dir_.file(), "alice", "", SecretString("pw"), RememberPassword::No, crypt_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code(), Code::Config);
}

TEST_F(SaveLoginTest, IdentityLoginChecksTheEmailBeforeReadingTheFile) {
  // 242 letters plus the 12-character "@example.com" make 254 characters, which is accepted;
  // appending one more character gives 255, which is refused.
  const std::string at_254 = std::string(242, 'a') + "@example.com";
  ASSERT_EQ(at_254.size(), 254u);
  // The path does not exist: a reached read would report invalid_configuration.
  const auto absent = dir_.path() / "absent.json";
  const std::vector<std::string> refused{"", "no-at-sign.example", at_254 + "m"};
  for (const std::string& email : refused) {
    auto saved =
        saveIdentityLogin(absent, "alice", email, SecretString("pw"), RememberPassword::No, crypt_);
    ASSERT_FALSE(saved) << email;
    // Code::Auth for a path that does not exist proves the email was checked first.
    EXPECT_EQ(saved.error().code(), Code::Auth) << email;
  }
  ASSERT_TRUE(saveIdentityLogin(dir_.file(), "alice", at_254, SecretString("pw"),
                                RememberPassword::No, crypt_));
  EXPECT_EQ(load().identity_email, at_254);
}

// The test holds configurationLock while the saver thread runs; the saver must still be unfinished
// after 100 ms, then finish and write the account once the lock is released.
TEST_F(SaveLoginTest, SavingWaitsForTheConfigurationLock) {
  std::atomic<bool> done{false};
  std::thread saver;
  {
    std::lock_guard hold(configurationLock());
    saver = std::thread([&] {
      EXPECT_TRUE(
          saveLogin(dir_.file(), "alice", "", SecretString("pw"), RememberPassword::No, crypt_));
      done = true;
    });
    // Real time: the saver waits on the lock, not on a clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
  }
  saver.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(load().account, "alice");
}

}  // namespace
}  // namespace veraro
