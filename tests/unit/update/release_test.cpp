// The version rule and the verification of a signed release, each rule
// failing alone against an otherwise good release.

#include "update/release.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/fake_update.hpp"

namespace veraro {
namespace {

// Parts compare as numbers, not as text: "1.10.0" ranks above "1.9.9" and "2.0.0" below "10.0.0".
// The twenty-digit part still parses, while the malformed list below shows that the value one
// above it is refused.
TEST(CompareVersion, OrdersPartByPartAndRefusesMalformedVersions) {
  struct Case {
    std::string_view a, b;
    int order;
  };
  for (const Case& c :
       {Case{"1.2.3", "1.2.3", 0}, Case{"1.2.3", "1.2.4", -1}, Case{"1.10.0", "1.9.9", 1},
        Case{"0.0.0", "0.0.1", -1}, Case{"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
        Case{"2.0.0", "10.0.0", -1}}) {
    // compareVersion yields a result that holds an order on success; the cases pin that order to
    // exactly -1, 0 or 1, not just its sign.
    auto order = compareVersion(c.a, c.b);
    ASSERT_TRUE(order) << c.a << " " << c.b;
    EXPECT_EQ(*order, c.order) << c.a << " vs " << c.b;
  }
  // The refusals spell out the grammar. A version needs exactly three dot-separated parts of ASCII
  // digits, with no empty part, no sign, no surrounding space and no trailing letter. It also
  // needs no leading zero, though a lone "0" is fine, as "0.0.0" shows. Non-ASCII digits are
  // refused too.
  for (std::string_view bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1..3", ".1.2", "1.2.", "1.2.3 ",
        " 1.2.3", "1.2.-3", "1.2.+3", "a.b.c", "1.2.3a", "18446744073709551616.0.0", "١.٢.٣"}) {
    auto order = compareVersion(bad, "1.0.0");
    ASSERT_FALSE(order) << bad;
    // A malformed version is a trust failure, the same code a bad release gets, so an unparsable
    // version can never be ordered past a check.
    EXPECT_EQ(order.error().code(), Code::Trust);
    // Malformed input is refused on either side of the comparison, not only as the first argument.
    EXPECT_FALSE(compareVersion("1.0.0", bad)) << bad;
  }
}

// The fixture holds one release that passes every rule; each test copies it and breaks exactly one
// thing, so a refusal can only come from that change.
class VerifyReleaseTest : public ::testing::Test {
 protected:
  VerifyReleaseTest() {
    config_.product = "vpn";
    // The config trusts key_'s public half, so anything key_ signs verifies, and a release signed
    // by any other ReleaseKey does not.
    config_.release_public_key = key_.publicKeyBase64();
    // The fields give sequence 7, an expiry after now_, a 64-character lower-case digest and size
    // 1000, each inside the limits EachRuleRefusesAlone probes.
    metadata_ = ReleaseMetadata{"vpn",
                                "stable",
                                "0.5.0",
                                "windows",
                                "amd64",
                                7,
                                *parseRFC3339("2026-07-01T00:00:00Z"),
                                std::string(64, 'a'),
                                1000};
  }

  // The default minimum equals the fixture's sequence 7, so every test runs at the boundary where
  // an equal sequence must still pass.
  Status verify(const SignedRelease& release, std::uint64_t minimum = 7) {
    return verifyRelease(minimum, now_, release, config_);
  }

  testing::ReleaseKey key_;
  Config config_;
  ReleaseMetadata metadata_;
  // A fixed clock makes the expiry cases exact: an expiry equal to now_ and one a millisecond
  // earlier are both refused.
  Time now_ = *parseRFC3339("2026-06-01T00:00:00Z");
};

// A sequence equal to the minimum is accepted, so a client may verify the same release twice. A
// minimum of 0 also accepts.
TEST_F(VerifyReleaseTest, AcceptsAGoodReleaseAndTheSameSequenceAgain) {
  EXPECT_TRUE(verify(key_.sign(metadata_), 7));
  EXPECT_TRUE(verify(key_.sign(metadata_), 0));
}

TEST_F(VerifyReleaseTest, EachRuleRefusesAlone) {
  struct Case {
    std::string_view what;
    std::function<void(ReleaseMetadata&)> change;
  };
  // The digest must be exactly 64 lower-case hex characters. Product, channel, os and arch must
  // each match. The sequence must be nonzero and not below the minimum, and the expiry must lie
  // strictly after now. The size must be positive and at most 1 GiB.
  const std::vector<Case> cases{
      {"upper-case digest", [](auto& m) { m.sha256 = std::string(64, 'A'); }},
      {"short digest", [](auto& m) { m.sha256 = std::string(62, 'a'); }},
      {"non-hex digest", [](auto& m) { m.sha256 = std::string(63, 'a') + "g"; }},
      {"other product", [](auto& m) { m.product = "vpn2"; }},
      {"other channel", [](auto& m) { m.channel = "beta"; }},
      {"other os", [](auto& m) { m.os = "linux"; }},
      {"other arch", [](auto& m) { m.arch = "arm64"; }},
      {"sequence 0", [](auto& m) { m.sequence = 0; }},
      {"older sequence", [](auto& m) { m.sequence = 6; }},
      {"expired now", [](auto& m) { m.expires = *parseRFC3339("2026-06-01T00:00:00Z"); }},
      {"expired", [](auto& m) { m.expires = *parseRFC3339("2026-05-31T23:59:59.999Z"); }},
      {"size 0", [](auto& m) { m.size = 0; }},
      {"negative size", [](auto& m) { m.size = -1; }},
      {"size over 1 GiB", [](auto& m) { m.size = (std::int64_t{1} << 30) + 1; }},
      {"malformed version", [](auto& m) { m.version = "0.5"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no earlier change leaks into the next case.
    ReleaseMetadata m = metadata_;
    c.change(m);
    auto verified = verify(key_.sign(m));
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().code(), Code::Trust) << c.what;
  }
  // Exactly 1 GiB is accepted, so the size limit is inclusive, one byte below the refused case.
  ReleaseMetadata largest = metadata_;
  largest.size = std::int64_t{1} << 30;
  EXPECT_TRUE(verify(key_.sign(largest)));
}

TEST_F(VerifyReleaseTest, TheSignatureCoversTheClientsOwnEncoding) {
  // A signature over the document as the gateway wrote it, not as the
  // client encodes it, does not verify; nor does a changed field, another
  // key, a short signature or a missing key.
  SignedRelease signed_release = key_.sign(metadata_);
  // This pins the canonical encoding that the signature covers: fixed field order, no whitespace,
  // bare integers and a whole-second UTC expiry.
  EXPECT_EQ(encodeReleaseMetadata(metadata_),
            R"({"product":"vpn","channel":"stable","version":"0.5.0","os":"windows",)"
            R"("arch":"amd64","sequence":7,"expires":"2026-07-01T00:00:00Z","sha256":")" +
                std::string(64, 'a') + R"(","size":1000})");

  // Editing any field after signing changes the encoding, so the old signature no longer matches.
  SignedRelease changed = signed_release;
  changed.metadata.size = 1001;
  EXPECT_FALSE(verify(changed));

  SignedRelease otherKey = testing::ReleaseKey().sign(metadata_);
  EXPECT_FALSE(verify(otherKey));

  // A 63-byte signature is refused before or during verification, never treated as a match.
  SignedRelease shortSignature = signed_release;
  shortSignature.signature = base64Encode(Bytes(63, 1));
  EXPECT_FALSE(verify(shortSignature));

  // An empty configured key and a 31-byte key both refuse verification instead of skipping it.
  Config noKey = config_;
  noKey.release_public_key.clear();
  EXPECT_FALSE(verifyRelease(7, now_, signed_release, noKey));
  noKey.release_public_key = base64Encode(Bytes(31, 1));
  EXPECT_FALSE(verifyRelease(7, now_, signed_release, noKey));
}

TEST_F(VerifyReleaseTest, FractionalSecondsAndOffsetsAreSignedAsTheClientWritesThem) {
  // The gateway's text has trailing zeros; the client writes the fraction
  // trimmed and keeps the offset, and the signature is over that.
  const std::string text =
      R"({"metadata":{"product":"vpn","channel":"stable","version":"0.5.0","os":"windows",)"
      R"("arch":"amd64","sequence":7,"expires":"2026-07-01T08:00:00.250000+08:00","sha256":")" +
      std::string(64, 'a') + R"(","size":1000},"signature":")";
  // Decoding accepts an empty signature, because signature checking belongs to verification, not
  // to decoding.
  auto decoded = decodeSignedRelease(text + "\"}");
  ASSERT_TRUE(decoded) << decoded.error().text();
  // Re-encoding trims ".250000" to ".25" and keeps the +08:00 offset instead of converting to UTC.
  const std::string encoded = encodeReleaseMetadata(decoded->metadata);
  EXPECT_NE(encoded.find(R"("expires":"2026-07-01T08:00:00.25+08:00")"), std::string::npos)
      << encoded;
  auto release = decodeSignedRelease(text + key_.signBytes(encoded) + "\"}");
  ASSERT_TRUE(release);
  EXPECT_TRUE(verify(*release));
  // Signed over the gateway's own text instead: refused.
  const std::string asSent =
      text.substr(text.find("{\"product"), text.find(",\"signature") - text.find("{\"product"));
  auto wrong = decodeSignedRelease(text + key_.signBytes(asSent) + "\"}");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(verify(*wrong));
}

// Every decode failure is a trust failure: empty input, trailing bytes after the object, an
// unknown field, metadata of the wrong JSON type, a negative sequence, or an unparsable expiry.
TEST_F(VerifyReleaseTest, UndecodableReleasesAreTrustFailures) {
  for (std::string_view bad :
       {"", "{}x", R"({"metadata":{},"signature":"","extra":1})", R"({"metadata":[]})",
        R"({"metadata":{"sequence":-1}})", R"({"metadata":{"expires":"yesterday"}})"}) {
    auto decoded = decodeSignedRelease(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error().code(), Code::Trust) << bad;
  }
}

}  // namespace
}  // namespace veraro
