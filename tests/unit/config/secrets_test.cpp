/*
 * Tests the shared layer that turns a password into stored text and back through a fake crypt.
 * Stored text is the "dpapi-v1:" prefix followed by base64, and the entropy passed to the crypt is
 * a fixed prefix followed by the context. Malformed stored text, empty or oversized input and
 * empty entropy are refused before the crypt is called, and any error from the crypt comes back as
 * Code::Config.
 */
#include "config/secrets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_password_crypt.hpp"

namespace veraro {
namespace {

using testing::FakePasswordCrypt;

TEST(Secrets, ProtectedTextOpensOnlyUnderItsContext) {
  FakePasswordCrypt crypt;
  // The context contains an embedded NUL, so the explicit length of 24 keeps both parts; the
  // mismatching context below differs only after the NUL.
  const std::string context("https://gw.example\0alice", 24);
  auto stored = protectPassword(crypt, "s3cret", context);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->starts_with("dpapi-v1:"));
  // substr(9) drops the 9-character prefix, and the rest must be valid base64.
  EXPECT_TRUE(base64Decode(stored->substr(9)));

  // The entropy is the fixed prefix followed by the context; stored secrets
  // depend on it never changing.
  const std::string prefix("VERARO-SECRET-V1\0", 17);
  EXPECT_EQ(std::string(asText(crypt.last_entropy)), prefix + context);

  auto opened = unprotectPassword(crypt, *stored, context);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), "s3cret");

  auto other = unprotectPassword(crypt, *stored, std::string("https://gw.example\0bob", 22));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Code::Config);
}

TEST(Secrets, MalformedStoredTextIsRefusedBeforeOpening) {
  FakePasswordCrypt crypt;
  // Each entry breaks the format somewhere: the prefix is missing, wrong or in the wrong case, or
  // the base64 part is empty or is text base64Decode must reject.
  for (std::string_view stored :
       {"", "dpapi-v1:", "dpapi-v1", "DPAPI-V1:AAAA", "dpapi-v2:AAAA", "dpapi-v1:AAA",
        "dpapi-v1:AB==", "dpapi-v1:AA\nAA", "dpapi-v1:A+/_"}) {
    auto opened = unprotectPassword(crypt, stored, "ctx");
    ASSERT_FALSE(opened) << stored;
    EXPECT_EQ(opened.error().code(), Code::Config) << stored;
  }
  // None of the malformed entries reached the crypt.
  EXPECT_EQ(crypt.calls, 0);
}

TEST(Secrets, SizeAndEntropyChecksComeBeforeTheSeam) {
  FakePasswordCrypt crypt;
  const Bytes entropy{1};
  // Empty input, input one byte over kMaxProtectedBytes and empty entropy in either direction are
  // refused without a crypt call; exactly kMaxProtectedBytes passes and reaches the crypt once.
  EXPECT_FALSE(passwordCrypt(crypt, {}, entropy, CryptDirection::Protect));
  EXPECT_FALSE(
      passwordCrypt(crypt, Bytes(kMaxProtectedBytes + 1, 7), entropy, CryptDirection::Protect));
  EXPECT_FALSE(passwordCrypt(crypt, Bytes(8, 7), {}, CryptDirection::Protect));
  EXPECT_FALSE(passwordCrypt(crypt, Bytes(8, 7), {}, CryptDirection::Unprotect));
  EXPECT_EQ(crypt.calls, 0);

  auto largest =
      passwordCrypt(crypt, Bytes(kMaxProtectedBytes, 7), entropy, CryptDirection::Protect);
  ASSERT_TRUE(largest);
  EXPECT_EQ(crypt.calls, 1);
  // An empty password is refused by protectPassword as well.
  EXPECT_FALSE(protectPassword(crypt, "", "ctx"));
}

TEST(Secrets, SeamFailuresAreInvalidConfiguration) {
  FakePasswordCrypt crypt;
  // Here the crypt fails with an error built from an errno; the caller still sees Code::Config.
  crypt.failure = Error::fromErrno("open key", 13);
  auto stored = protectPassword(crypt, "pw", "ctx");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code(), Code::Config);
}

}  // namespace
}  // namespace veraro
