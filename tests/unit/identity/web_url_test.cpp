/*
 * Tests the URL helpers used by the identity flow. They cover resolving relative references
 * against a parsed base, the https-only issuer origin check, form encoding and decoding, and the
 * random value generator. Each table-driven test traces its input so that a failure names the
 * case.
 */
#include "identity/web_url.hpp"

#include <gtest/gtest.h>

#include "identity/flow.hpp"

namespace veraro::identity {
namespace {

TEST(ResolveReference, FollowsTheRulesForRelativeReferences) {
  auto base = parseWebUrl("https://id.example:8443/a/b/authorize?x=1");
  ASSERT_TRUE(base);
  // The base has a port, a two-segment directory and a query, so each case shows which of these
  // the reference keeps. login replaces only the last segment (giving /a/b/login), dot segments
  // above the root are dropped (/../../x gives /x), and a //host reference keeps only the scheme,
  // losing port 8443.
  const struct {
    const char* reference;
    const char* resolved;  // nullptr: refused
  } cases[] = {
      {"/login", "https://id.example:8443/login"},
      {"login?e=1", "https://id.example:8443/a/b/login?e=1"},
      {"../c/./d", "https://id.example:8443/a/c/d"},
      {"/../../x", "https://id.example:8443/x"},
      {"?y=2", "https://id.example:8443/a/b/authorize?y=2"},
      {"//other.example/p", "https://other.example/p"},
      {"http://127.0.0.1:5000/kiv/callback?code=c&state=s",
       "http://127.0.0.1:5000/kiv/callback?code=c&state=s"},
      {"https://user@id.example/", "https://user@id.example/"},
      {"/login#frag", "https://id.example:8443/login#frag"},
      {"https://bad host/", nullptr},
      {"mailto:someone@example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    // A refused reference must come back as an error, never as a URL.
    auto resolved = resolveReference(*base, c.reference);
    if (c.resolved == nullptr) {
      EXPECT_FALSE(resolved);
    } else {
      ASSERT_TRUE(resolved) << resolved.error().text();
      EXPECT_EQ(resolved->text(), c.resolved);
    }
  }
}

TEST(IssuerOrigin, TakesOnlyAnHttpsOrigin) {
  const struct {
    const char* issuer;
    bool valid;
  } cases[] = {
      {"https://id.example", true},
      {"https://id.example/", true},
      {"https://id.example:8443", true},
      {"HTTPS://id.example", true},
      {"http://id.example", false},
      {"https://id.example/realm", false},
      {"https://user@id.example", false},
      {"https://id.example?x=1", false},
      {"https://id.example#f", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    // The scheme may be in any case and a bare trailing slash is allowed. Plain http, a path,
    // userinfo, a query, a fragment or an empty host all fail.
    auto parsed = origin(c.issuer);
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (!parsed) {
      EXPECT_EQ(parsed.error().code(), Code::IdentityLogin);
    }
  }
}

TEST(Forms, DecodeAndEncodeRoundTrip) {
  const FormPairs pairs{{"_csrf", "a+b/c="}, {"username", "ann@example.test"}, {"p", "x y&z%"}};
  const std::string encoded = encodeForm(pairs);
  // A space encodes as + while a literal + becomes %2B, so decoding can tell them apart. @, /, =,
  // & and % are percent-encoded as well.
  EXPECT_EQ(encoded, "_csrf=a%2Bb%2Fc%3D&username=ann%40example.test&p=x+y%26z%25");
  EXPECT_EQ(decodeForm(encoded), pairs);
  // A truncated escape and non-hex digits both make decoding fail instead of passing the
  // characters through.
  EXPECT_FALSE(decodeForm("a=%4"));
  EXPECT_FALSE(decodeForm("a=%zz"));
}

TEST(Random, Gives43UrlSafeCharacters) {
  auto first = random();
  auto second = random();
  ASSERT_TRUE(first && second);
  // The check allows only letters, digits, - and _, so no padding or standard base64 + and / can
  // appear in the 43 characters.
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(first->view().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // This only catches identical output from two calls; it does not measure randomness.
  EXPECT_NE(first->view(), second->view());
}

}  // namespace
}  // namespace veraro::identity
