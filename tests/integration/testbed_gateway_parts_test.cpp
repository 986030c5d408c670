// The testbed gateway's accounts file and fault switches, as read from text.

#include <gtest/gtest.h>

#include "gateway/accounts.hpp"
#include "gateway/misbehaviour.hpp"

namespace veraro::testbed {
namespace {

TEST(TestbedAccountsFile, RefusesWhatTheGatewayCouldNotServe) {
  // The valid text has MTU 1280 while the "MTU 1279" case below is one lower, so together they pin
  // the accepted lower bound at 1280.
  const std::string valid = R"({"accounts":{"a":{"password":"p","network":{"mtu":1280}}}})";
  ASSERT_TRUE(parseAccounts(valid));
  // Each entry pairs a label, streamed into the failure message, with text that parseAccounts must
  // refuse; the 65-byte account id is built at run time from 65 'a' characters.
  const std::pair<const char*, std::string> refused[] = {
      {"unknown member", R"({"accounts":{"a":{"password":"p","role":"x"}}})"},
      {"no credential", R"({"accounts":{"a":{"email":"a@example.test"}}})"},
      {"no account", R"({"accounts":{}})"},
      {"account id of 65 bytes",
       R"({"accounts":{")" + std::string(65, 'a') + R"(":{"password":"p"}}})"},
      {"MTU 1279", R"({"accounts":{"a":{"password":"p","network":{"mtu":1279}}}})"},
      {"not JSON", "accounts"},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_FALSE(parseAccounts(text)) << name;
  }
}

TEST(TestbedMisbehaviour, ParsesTheListAndRefusesUnknownWords) {
  // The space after the first comma means the parser has to accept blanks around list items.
  auto parsed = parseMisbehaviour("expiry-961, token-31,slow=/v1/usage:2500,enroll-429,ip-403");
  ASSERT_TRUE(parsed) << parsed.error().text();
  Misbehaviour want;
  want.login_expiry_961s = true;
  want.short_token = true;
  want.slow_path = "/v1/usage";
  want.slow_delay = std::chrono::milliseconds(2500);
  want.enroll_status = 429;
  want.ip_forbidden = true;
  EXPECT_EQ(*parsed, want);
  // Empty input is not an error: it yields a default-constructed Misbehaviour with no fault
  // switched on.
  EXPECT_EQ(parseMisbehaviour(""), Misbehaviour{});
  // Each bad list must fail: a number other than 961, a redirect target without a leading slash,
  // slow without a delay, a delay with a unit suffix, an empty item between commas, and an enroll
  // status other than 429.
  for (const char* bad : {"expiry-960", "redirect=v1/login", "slow=/v1/usage", "slow=/x:1s",
                          "token-31,,config-401", "enroll-500"}) {
    EXPECT_FALSE(parseMisbehaviour(bad)) << bad;
  }
}

}  // namespace
}  // namespace veraro::testbed
