// Stored secrets through the real data-protection API: bound to the entropy
// (the context naming the servers and the account) and refusing damage.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "config/password_crypt.hpp"
#include "config/secrets.hpp"

namespace veraro {
namespace {

// Protecting and opening both use this context unless a test changes it on purpose.
constexpr std::string_view kContext = "gateway.example.net|user@example.net";

TEST(PasswordCryptWindowsTest, ProtectedTextOpensOnlyWithItsContext) {
  const auto crypt = makeSystemPasswordCrypt();
  // The multibyte UTF-8 character checks that the round trip keeps every byte.
  const std::string plain = "correct horse \xE2\x9C\x93 battery";

  const auto stored = protectPassword(*crypt, plain, kContext);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(stored->starts_with(kProtectedPrefix));
  const auto blob = base64Decode(stored->substr(kProtectedPrefix.size()));
  ASSERT_TRUE(blob);
  // The plain password must not appear anywhere in the decoded blob.
  EXPECT_EQ(std::string(asText(*blob)).find(plain), std::string::npos);

  const auto opened = unprotectPassword(*crypt, *stored, kContext);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->view(), plain);

  // Only the account part of the context differs, and that alone must make opening fail.
  const auto other_context =
      unprotectPassword(*crypt, *stored, "gateway.example.net|other@example.net");
  ASSERT_FALSE(other_context);
  EXPECT_EQ(other_context.error().code(), Code::Config);
}

TEST(PasswordCryptWindowsTest, DamagedBlobIsRefused) {
  const auto crypt = makeSystemPasswordCrypt();
  const auto stored = protectPassword(*crypt, "secret", kContext);
  ASSERT_TRUE(stored) << stored.error().text();
  auto blob = base64Decode(stored->substr(kProtectedPrefix.size()));
  ASSERT_TRUE(blob);

  // One copy has its last byte altered and one loses its last byte; both must be refused with
  // Code::Config.
  Bytes flipped = *blob;
  flipped.back() ^= 0x01;  // in the signature that closes the blob
  const Bytes truncated(blob->begin(), blob->end() - 1);
  for (const Bytes& damaged : {flipped, truncated}) {
    const auto opened =
        unprotectPassword(*crypt, std::string(kProtectedPrefix) + base64Encode(damaged), kContext);
    ASSERT_FALSE(opened) << damaged.size() << " bytes";
    EXPECT_EQ(opened.error().code(), Code::Config);
  }
}

}  // namespace
}  // namespace veraro
