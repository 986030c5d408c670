// The ID token checks, on tokens the testbed issuer's signer makes.

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"
#include "identity/oidc.hpp"
#include "identity/tokens.hpp"

namespace veraro::integration {
namespace {

using Json = nlohmann::json;

// A fixed instant in seconds, so expiry cases do not depend on the real time.
constexpr std::int64_t kNow = 1'750'000'000;

Json goodClaims() {
  return Json{{"iss", "https://id.example"},
              {"sub", "alice"},
              {"aud", "vpn-desktop"},
              {"exp", kNow + 300},
              {"iat", kNow},
              {"nonce", "the-nonce"},
              {"email", "alice@example.test"},
              {"email_verified", true},
              {"at_hash", identity::accessTokenHash("the-access-token")}};
}

TEST(IdTokenChecks, RefuseEveryTokenThatIsNotForThisSignIn) {
  auto key = testbed::IssuerKey::generate();
  auto other_key = testbed::IssuerKey::generate();
  ASSERT_TRUE(key && other_key);
  auto jwks = key->jwks();
  ASSERT_TRUE(jwks);
  const auto rs256 = [&](const Json& claims) { return *key->signRs256(claims); };
  // A JWS with alg none and an empty third part, so only the missing signature sets it apart.
  const auto unsigned_token = [](const Json& claims) {
    const std::string header = R"({"alg":"none"})";
    return base64UrlEncode(asBytes(header)) + "." + base64UrlEncode(asBytes(claims.dump())) + ".";
  };
  // Copies the good claims and applies one change, so each case differs from good in one claim.
  const auto with = [](std::function<void(Json&)> change) {
    Json claims = goodClaims();
    change(claims);
    return claims;
  };
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  // An exp equal to kNow already counts as expired. The issuer must match exactly, trailing slash
  // included. A list audience passes when it contains vpn-desktop, and at_hash may be absent but
  // never wrong.
  const Case cases[] = {
      {"good", rs256(goodClaims()), true},
      {"audience in a list", rs256(with([](Json& c) {
         c["aud"] = {"other", "vpn-desktop"};
       })),
       true},
      {"no at_hash", rs256(with([](Json& c) { c.erase("at_hash"); })), true},
      {"expired", rs256(with([](Json& c) { c["exp"] = kNow; })), false},
      {"no expiry", rs256(with([](Json& c) { c.erase("exp"); })), false},
      {"not yet valid", rs256(with([](Json& c) { c["nbf"] = kNow + 3600; })), false},
      {"another issuer", rs256(with([](Json& c) { c["iss"] = "https://id.example/"; })), false},
      {"another audience", rs256(with([](Json& c) { c["aud"] = "vpn-gateway"; })), false},
      {"another nonce", rs256(with([](Json& c) { c["nonce"] = "other"; })), false},
      {"no subject", rs256(with([](Json& c) { c["sub"] = ""; })), false},
      {"another access token",
       rs256(with([](Json& c) { c["at_hash"] = identity::accessTokenHash("other"); })), false},
      {"signed by another key", *other_key->signRs256(goodClaims()), false},
      {"HS256", testbed::signHs256(goodClaims(), "secret"), false},
      {"unsigned", unsigned_token(goodClaims()), false},
      {"not a JWS", "abc.def", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expectations are issuer, audience, nonce and the current time; the last argument is the
    // access token that at_hash must match.
    auto claims =
        identity::verifyIdToken(c.token, *jwks,
                                {"https://id.example", "vpn-desktop", "the-nonce",
                                 std::chrono::system_clock::time_point(std::chrono::seconds(kNow))},
                                "the-access-token");
    EXPECT_EQ(claims.has_value(), c.valid) << (claims ? "" : claims.error().text());
    if (claims) {
      EXPECT_EQ(claims->subject, "alice");
      EXPECT_TRUE(claims->email_verified);
    } else {
      // Every refusal, whatever the cause, carries the single code IdentityLogin.
      EXPECT_EQ(claims.error().code(), Code::IdentityLogin);
    }
  }
}

}  // namespace
}  // namespace veraro::integration
