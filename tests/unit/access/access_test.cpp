/*
 * Tests verifyAccess, readAccessTime and uniqueAccessJSON against access files made by a shared
 * test signer. The AccessVerify fixture creates one AccessSigner for the whole suite. Each case
 * starts from the signer's default profile and changes one thing: the profile fields, the raw
 * payload JSON, the envelope text, the CA or the trust settings. It then signs the result and
 * checks whether verification accepts it. The verifies helper also requires each refusal to carry
 * Code::Trust and one fixed user message, so a case cannot pass by failing for an unrelated
 * reason. Time cases build the trust for a shifted clock instead of waiting.
 */
#include "access/access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/build_params.hpp"
#include "base/encoding.hpp"
#include "product/messages.hpp"
#include "unit/access/access_fixture.hpp"

namespace veraro {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::seconds;
using test::AccessSigner;
using test::Clock;

// Builds envelope text by plain concatenation, with members in the order key_id, payload,
// signature and no escaping. Cases can therefore place raw or altered Base64 exactly where they
// want it. Any quote or backslash in the values lands in the JSON as is, which withLineBreaks
// relies on for its escaped line breaks.
std::string envelopeJson(std::string_view keyId, std::string_view payload,
                         std::string_view signature) {
  return std::string(R"({"key_id":")") + std::string(keyId) + R"(","payload":")" +
         std::string(payload) + R"(","signature":")" + std::string(signature) + R"("})";
}

// Trailing spaces that make the payload's length 1 more than a multiple of
// 3, so that its Base64 ends in "X==" with four unused bits in X.
std::string withTwoPaddingCharacters(std::string payload) {
  // The last Base64 group then holds one byte, so it is encoded as two characters plus "==".
  // Example: a 101-byte payload gets two spaces and becomes 103 bytes, since 103 % 3 == 1; a
  // 100-byte payload is left unchanged.
  while (payload.size() % 3 != 1) {
    payload += ' ';
  }
  return payload;
}

// The next Base64 character; for one whose unused low bits are zero this
// sets the lowest of them.
char nextBase64Char(char c) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Wraps from '/' back to 'A' through the modulo. A character outside the alphabet gives find()
  // == npos, and npos + 1 wraps to 0, so it maps to 'A'.
  return kAlphabet[(kAlphabet.find(c) + 1) % kAlphabet.size()];
}

// Sets unused bits of the character before "==", keeping the decoded bytes
// the same for a lenient decoder.
std::string dirtyUnusedBits(std::string base64) {
  // Needs at least three characters. The EXPECT only records a failure, so a string that does not
  // end in "==" is still altered at the same place.
  const std::size_t at = base64.size() - 3;
  EXPECT_EQ(base64.substr(at + 1), "==");
  base64[at] = nextBase64Char(base64[at]);
  return base64;
}

// "\r\n" (escaped for JSON) after every 64 characters.
std::string withLineBreaks(std::string_view base64) {
  std::string out;
  // Example: 130 characters give 64, break, 64, break, 2, break. A break also follows the last
  // chunk, even a full one.
  for (std::size_t i = 0; i < base64.size(); i += 64) {
    out += base64.substr(i, 64);
    out += "\\r\\n";
  }
  return out;
}

// Returns whether verification succeeded. A refusal must also carry Code::Trust and the fixed user
// message, and this is checked for every refused case that goes through here.
bool verifies(const AccessSigner& signer, std::string_view raw,
              ValidityTime checkTime = ValidityTime::Checked) {
  auto profile = verifyAccess(raw, checkTime, signer.trust());
  if (!profile) {
    EXPECT_TRUE(profile.error().is(Code::Trust)) << profile.error().text();
    EXPECT_EQ(message(profile.error()), "安全校验失败，已停止操作，请联系管理员。");
  }
  return profile.has_value();
}

class AccessVerify : public ::testing::Test {
 protected:
  // The signer is created once per suite and only read by the tests. It lives on the heap from
  // SetUpTestSuite until TearDownTestSuite deletes it and resets the pointer.
  static void SetUpTestSuite() { signer_ = new AccessSigner(AccessSigner::create()); }
  static void TearDownTestSuite() {
    delete signer_;
    signer_ = nullptr;
  }
  // Dereferences without a check, so it is valid only between SetUpTestSuite and
  // TearDownTestSuite.
  static const AccessSigner& signer() { return *signer_; }

 private:
  static AccessSigner* signer_;
};
AccessSigner* AccessVerify::signer_ = nullptr;

// Each field read back from a verified file must equal what was signed. This includes non-default
// sequence and system-trust values and the signer's default times: not_before one hour before now
// and expires_at thirty days after.
TEST_F(AccessVerify, ReturnsTheSignedProfile) {
  auto fields = signer().profile();
  fields.sequence = 7;
  fields.enrollment_system_trust = true;
  auto profile = verifyAccess(signer().sign(fields), ValidityTime::Checked, signer().trust());
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  EXPECT_EQ(profile->schema_version, 1);
  EXPECT_EQ(profile->channel, "test");
  EXPECT_EQ(profile->sequence, 7u);
  EXPECT_EQ(profile->not_before, Time::fromSystem(signer().now - hours(1)));
  EXPECT_EQ(profile->expires_at, Time::fromSystem(signer().now + days(30)));
  EXPECT_EQ(profile->gateway, fields.gateway);
  EXPECT_EQ(profile->identity_issuer, fields.identity_issuer);
  EXPECT_EQ(profile->enrollment, fields.enrollment);
  EXPECT_EQ(profile->gateway_ca_pem, signer().ca.pem);
  EXPECT_EQ(profile->gateway_ca_sha256, signer().ca.sha256);
  EXPECT_TRUE(profile->enrollment_system_trust);
}

// One envelope variant: file builds the raw text from the shared signer, and accepted is the
// expected result of verifies.
struct EnvelopeCase {
  std::string name;
  std::function<std::string(const AccessSigner&)> file;
  bool accepted;
};

TEST_F(AccessVerify, EnvelopeRules) {
  // Signs the default payload padded to a length whose Base64 ends in "==" and returns the
  // envelope pieces for a case to reassemble or alter. The signature is made with keyId, so a
  // different keyId yields a signature that does not fit the expected one. The dereference assumes
  // signing succeeds.
  const auto parts = [](const AccessSigner& s, std::string_view keyId = AccessSigner::kKeyId) {
    return *testbed::signAccess(s.key, keyId, withTwoPaddingCharacters(s.payload(s.profile())));
  };
  const std::vector<EnvelopeCase> cases = {
      {"as signed", [&](auto& s) { return s.sign(s.profile()); }, true},
      {"trailing white space", [&](auto& s) { return s.sign(s.profile()) + " \t\r\n "; }, true},
      {"second object after it", [&](auto& s) { return s.sign(s.profile()) + "{}"; }, false},
      {"text after it", [&](auto& s) { return s.sign(s.profile()) + " x"; }, false},
      {"key_id twice with equal values",
       [&](auto& s) {
         // substr(1) drops the opening brace of the full envelope, so the result is one object
         // with key_id twice, both times with the same value.
         auto e = parts(s);
         return R"({"key_id":")" + e.key_id + "\"," +
                envelopeJson(e.key_id, e.payload, e.signature).substr(1);
       },
       false},
      {"unknown member",
       [&](auto& s) {
         auto e = parts(s);
         auto text = envelopeJson(e.key_id, e.payload, e.signature);
         // Inserts an empty "comment" member just before the closing brace, leaving the known
         // members untouched.
         return text.insert(text.size() - 1, R"(,"comment":"")");
       },
       false},
      {"member names in another case",
       [&](auto& s) {
         auto e = parts(s);
         // Member names are expected to match without regard to case, so this envelope still
         // verifies.
         return R"({"Key_ID":")" + e.key_id + R"(","PAYLOAD":")" + e.payload +
                R"(","Signature":")" + e.signature + "\"}";
       },
       true},
      {"another key id, consistently signed",
       [&](auto& s) { return s.sign(s.payload(s.profile()), "veraro-tst-2026-k03"); }, false},
      {"signature over another key id",
       [&](auto& s) {
         // The signature is made for the other key id, but the envelope names the expected one, so
         // the signature check must fail.
         auto e = parts(s, "veraro-tst-2026-k03");
         return envelopeJson(AccessSigner::kKeyId, e.payload, e.signature);
       },
       false},
      {"signed by another key",
       [&](auto& s) {
         // A freshly generated key signs under the expected key id, so only the key itself differs
         // from a valid file.
         auto other = *testbed::SigningKey::generate();
         return *testbed::signAccessEnvelope(other, AccessSigner::kKeyId, s.payload(s.profile()));
       },
       false},
      {"one payload byte changed",
       [&](auto& s) {
         auto e = parts(s);
         auto payload = *base64Decode(e.payload);
         // Flips the low bit of the middle payload byte and re-encodes it. The Base64 stays well
         // formed but no longer matches the signature.
         payload[payload.size() / 2] ^= 0x01;
         return envelopeJson(e.key_id, base64Encode(payload), e.signature);
       },
       false},
      {"one signature byte changed",
       [&](auto& s) {
         auto e = parts(s);
         auto signature = *base64Decode(e.signature);
         // Flips the top bit of signature byte 10; the length and Base64 form stay valid.
         signature[10] ^= 0x80;
         return envelopeJson(e.key_id, e.payload, base64Encode(signature));
       },
       false},
      {"signature of 63 bytes",
       [&](auto& s) {
         auto e = parts(s);
         auto signature = *base64Decode(e.signature);
         // Drops the last byte, so the signature is refused for its length alone.
         signature.pop_back();
         return envelopeJson(e.key_id, e.payload, base64Encode(signature));
       },
       false},
      {"payload without its padding",
       [&](auto& s) {
         auto e = parts(s);
         // parts guarantees a trailing "==", so cutting two characters leaves the same data
         // without its padding.
         return envelopeJson(e.key_id, e.payload.substr(0, e.payload.size() - 2), e.signature);
       },
       false},
      {"payload with non-zero unused bits",
       [&](auto& s) {
         auto e = parts(s);
         // A lenient decoder would give the same bytes, so only strict Base64 checking refuses
         // this.
         return envelopeJson(e.key_id, dirtyUnusedBits(e.payload), e.signature);
       },
       false},
      {"signature with non-zero unused bits",
       [&](auto& s) {
         auto e = parts(s);
         // A 64-byte signature also leaves 64 % 3 == 1 bytes in its last group, so its Base64 ends
         // in "==" as dirtyUnusedBits needs.
         return envelopeJson(e.key_id, e.payload, dirtyUnusedBits(e.signature));
       },
       false},
      {"CR and LF inside both Base64 texts",
       [&](auto& s) {
         auto e = parts(s);
         // The line breaks are JSON escapes inside the strings, so they reach the Base64 decoder
         // as real CR LF pairs, which it is expected to skip.
         return envelopeJson(e.key_id, withLineBreaks(e.payload), withLineBreaks(e.signature));
       },
       true},
      {"payload of 32,768 bytes",
       [&](auto& s) {
         auto payload = s.payload(s.profile());
         // The limit is inclusive: exactly kAccessPayloadLimit bytes is accepted, and one byte
         // more is refused. The padding is trailing white space, which the payload JSON may carry.
         payload.resize(kAccessPayloadLimit, ' ');
         return s.sign(payload);
       },
       true},
      {"payload of 32,769 bytes",
       [&](auto& s) {
         auto payload = s.payload(s.profile());
         payload.resize(kAccessPayloadLimit + 1, ' ');
         return s.sign(payload);
       },
       false},
      {"envelope is an array", [&](auto& s) { return "[" + s.sign(s.profile()) + "]"; }, false},
  };
  // SCOPED_TRACE adds the case name both to the EXPECT_EQ and to any failure reported inside
  // verifies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifies(signer(), c.file(signer())), c.accepted);
  }
}

// edit changes the default fields before signing, so each case differs from a valid profile in one
// respect.
struct ProfileCase {
  std::string name;
  std::function<void(testbed::AccessProfileFields&)> edit;
  bool accepted;
};

TEST_F(AccessVerify, ProfileRules) {
  // The gateway must be an https origin. A bare "/" path, a port and an upper-case scheme are
  // accepted, while a longer path, a query, a fragment, user information, plain http or an empty
  // value is refused. The CA must be a single CERTIFICATE block without headers, followed only by
  // white space. Its digest must be lower-case hex.
  const std::vector<ProfileCase> cases = {
      {"schema version 2", [](auto& f) { f.schema_version = 2; }, false},
      {"another channel", [](auto& f) { f.channel = "dev"; }, false},
      {"channel in another case", [](auto& f) { f.channel = "Test"; }, false},
      {"sequence 0", [](auto& f) { f.sequence = 0; }, false},
      {"highest sequence", [](auto& f) { f.sequence = UINT64_MAX; }, true},
      {"expires_at not a time", [](auto& f) { f.expires_at = "2030-01-01"; }, false},
      {"gateway with path /", [](auto& f) { f.gateway += "/"; }, true},
      {"gateway with port and upper-case scheme",
       [](auto& f) { f.gateway = "HTTPS://gateway.veraro.invalid:8443"; }, true},
      {"gateway with a longer path", [](auto& f) { f.gateway += "/vpn"; }, false},
      {"gateway with a query", [](auto& f) { f.gateway += "/?a=b"; }, false},
      {"gateway with a fragment", [](auto& f) { f.gateway += "#top"; }, false},
      {"gateway with user information",
       [](auto& f) { f.gateway = "https://user@gateway.veraro.invalid"; }, false},
      {"gateway over plain http", [](auto& f) { f.gateway = "http://gateway.veraro.invalid"; },
       false},
      {"gateway empty", [](auto& f) { f.gateway.clear(); }, false},
      {"identity issuer with a path", [](auto& f) { f.identity_issuer += "/realms/x"; }, false},
      {"enrollment over plain http", [](auto& f) { f.enrollment = "http://enroll.invalid"; },
       false},
      {"CA with trailing blank lines", [](auto& f) { f.gateway_ca_pem += "\n\n \n"; }, true},
      {"CA with text after the block", [](auto& f) { f.gateway_ca_pem += "x\n"; }, false},
      {"CA with text on the END line",
       [](auto& f) {
         auto& pem = f.gateway_ca_pem;
         // Puts "x" right after the last non-newline character, which is the end of the END line.
         pem.insert(pem.find_last_not_of("\r\n") + 1, "x");
       },
       false},
      {"CA followed by a second certificate", [](auto& f) { f.gateway_ca_pem += f.gateway_ca_pem; },
       false},
      {"CA with PEM headers",
       [](auto& f) {
         auto& pem = f.gateway_ca_pem;
         // Inserts two encryption headers and a blank line right after the BEGIN line.
         pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
       },
       false},
      {"CA block of another type",
       [](auto& f) {
         auto& pem = f.gateway_ca_pem;
         // Renames the BEGIN and END labels. Each search restarts 20 characters past a match,
         // beyond the 16-character replacement, so the "CERTIFICATE" inside it is not found again.
         for (auto at = pem.find("CERTIFICATE"); at != std::string::npos;
              at = pem.find("CERTIFICATE", at + 20)) {
           pem.replace(at, 11, "X509 CERTIFICATE");
         }
       },
       false},
      {"CA missing", [](auto& f) { f.gateway_ca_pem.clear(); }, false},
      {"CA digest in upper case",
       [](auto& f) {
         // Upper-cases the hex digest; the case expects the digest comparison to be
         // case-sensitive.
         for (auto& c : f.gateway_ca_sha256) {
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
       },
       false},
      {"CA digest of other bytes", [](auto& f) { f.gateway_ca_sha256 = std::string(64, '0'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh default fields, so edits never accumulate.
    auto fields = signer().profile();
    c.edit(fields);
    EXPECT_EQ(verifies(signer(), signer().sign(fields)), c.accepted);
  }
}

// Edits the payload JSON itself, in ways the fields struct cannot express: an unknown member, a
// missing member, a wrong type, a repeated member and a second document. Of the members tried,
// only enrollment_system_trust may be left out.
TEST_F(AccessVerify, PayloadMembersAreStrict) {
  // ordered_json keeps the member order of base, so the dumped text differs only by the edit.
  const auto signedJson = [&](nlohmann::ordered_json payload) {
    return signer().sign(payload.dump());
  };
  auto base = testbed::accessProfileJson(signer().profile());

  auto unknown = base;
  unknown["comment"] = "x";
  EXPECT_FALSE(verifies(signer(), signedJson(unknown)));

  auto noGateway = base;
  noGateway.erase("gateway");
  EXPECT_FALSE(verifies(signer(), signedJson(noGateway)));

  auto noSystemTrust = base;
  noSystemTrust.erase("enrollment_system_trust");
  EXPECT_TRUE(verifies(signer(), signedJson(noSystemTrust)));

  auto stringSequence = base;
  stringSequence["sequence"] = "1";
  EXPECT_FALSE(verifies(signer(), signedJson(stringSequence)));

  // A repeated member, even with an equal value, and a second document.
  const std::string text = base.dump();
  // dump() is compact, so inserting this member and its comma at index 1, right after the opening
  // brace, yields the same object with gateway twice.
  const std::string gateway = R"("gateway":")" + base["gateway"].get<std::string>() + "\",";
  std::string twice = text;
  twice.insert(1, gateway);
  EXPECT_FALSE(verifies(signer(), signer().sign(twice)));
  EXPECT_FALSE(verifies(signer(), signer().sign(text + "{}")));
  // A trailing newline is white space, not a second document, so the file still verifies.
  EXPECT_TRUE(verifies(signer(), signer().sign(text + "\n")));
}

struct TimeCase {
  std::string name;
  Clock::duration at;  // clock relative to the signer's `now`
  ValidityTime checkTime;
  bool accepted;
};

TEST_F(AccessVerify, ValidityWindowHasNoTolerance) {
  // Profile valid [now - 1h, now + 30d); CA valid [now - 2h, now + 40d).
  testbed::CertificateAuthorityOptions options;
  // The CA window covers the profile window on both sides, so the profile's own times decide every
  // case below.
  options.not_before = signer().now - hours(2);
  options.not_after = signer().now + days(40);
  const auto ca = *testbed::createCertificateAuthority(options);
  auto fields = signer().profile();
  fields.gateway_ca_pem = ca.pem;
  fields.gateway_ca_sha256 = ca.sha256;
  const std::string file = signer().sign(fields);

  const std::vector<TimeCase> cases = {
      {"at not_before", -hours(1), ValidityTime::Checked, true},
      {"a second before not_before", -hours(1) - seconds(1), ValidityTime::Checked, false},
      {"a second before expires_at", days(30) - seconds(1), ValidityTime::Checked, true},
      {"at expires_at", days(30), ValidityTime::Checked, false},
      {"at expires_at without the time check", days(30), ValidityTime::Ignored, true},
      {"long after, without the time check", days(400), ValidityTime::Ignored, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trust is built for the shifted time, so no real waiting is needed. Ignored skips the
    // window check, as the last two cases show.
    auto profile = verifyAccess(file, c.checkTime, signer().trust(signer().now + c.at));
    EXPECT_EQ(profile.has_value(), c.accepted);
  }

  // An empty or reversed window is refused whether or not the time is checked.
  for (const auto& notBefore : {fields.expires_at, testbed::rfc3339(signer().now + days(31))}) {
    // First not_before equals expires_at, an empty window; then it is a day after expires_at, a
    // reversed one.
    auto window = fields;
    window.not_before = notBefore;
    EXPECT_FALSE(
        verifyAccess(signer().sign(window), ValidityTime::Ignored, signer().trust()).has_value())
        << notBefore;
  }
}

// Each case builds a fresh CA from default options with one change. Cases with an offset move the
// trust's clock onto the CA's boundary: not_before is inclusive and not_after exclusive. Missing
// basic constraints, CA flag, key usage or certificate signing is refused whatever the time.
TEST_F(AccessVerify, CertificateAuthorityMustBeFitAndCurrent) {
  struct CaCase {
    std::string name;
    std::function<void(testbed::CertificateAuthorityOptions&)> edit;
    // Offset from the signer's now for the trust clock; {} keeps it at now.
    Clock::duration at;
    ValidityTime checkTime;
    bool accepted;
  };
  const auto now = signer().now;
  const std::vector<CaCase> cases = {
      {"Ed25519 authority",
       [](auto& o) { o.key_type = testbed::KeyType::Ed25519; },
       {},
       ValidityTime::Checked,
       true},
      {"no basic constraints",
       [](auto& o) { o.basic_constraints = false; },
       {},
       ValidityTime::Checked,
       false},
      {"basic constraints without CA",
       [](auto& o) { o.basic_constraints_ca = false; },
       {},
       ValidityTime::Checked,
       false},
      {"no key usage", [](auto& o) { o.key_usage = false; }, {}, ValidityTime::Checked, false},
      {"key usage without certificate signing",
       [](auto& o) { o.key_usage_cert_sign = false; },
       {},
       ValidityTime::Checked,
       false},
      {"expired",
       [&](auto& o) { o.not_after = now - seconds(1); },
       {},
       ValidityTime::Checked,
       false},
      {"expired, without the time check",
       [&](auto& o) { o.not_after = now - seconds(1); },
       {},
       ValidityTime::Ignored,
       true},
      {"at its not-after time", [&](auto& o) { o.not_after = now + hours(2); }, hours(2),
       ValidityTime::Checked, false},
      {"a second before its not-after time", [&](auto& o) { o.not_after = now + hours(2); },
       hours(2) - seconds(1), ValidityTime::Checked, true},
      {"not yet valid",
       [&](auto& o) { o.not_before = now + seconds(1); },
       {},
       ValidityTime::Checked,
       false},
      {"at its not-before time", [&](auto& o) { o.not_before = now + seconds(1); }, seconds(1),
       ValidityTime::Checked, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::CertificateAuthorityOptions options;
    c.edit(options);
    auto ca = testbed::createCertificateAuthority(options);
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    auto fields = signer().profile();
    fields.gateway_ca_pem = ca->pem;
    fields.gateway_ca_sha256 = ca->sha256;
    auto profile = verifyAccess(signer().sign(fields), c.checkTime, signer().trust(now + c.at));
    EXPECT_EQ(profile.has_value(), c.accepted) << (profile ? "" : profile.error().text());
  }

  // The leaf's digest matches its bytes, so only its unfitness as an authority can cause the
  // refusal.
  auto leaf = *testbed::issueCertificate(signer().ca);
  auto fields = signer().profile();
  fields.gateway_ca_pem = leaf.pem;
  fields.gateway_ca_sha256 = leaf.sha256;
  EXPECT_FALSE(verifies(signer(), signer().sign(fields))) << "a server certificate is no CA";
}

TEST_F(AccessVerify, BuildWithoutUsableKeyVerifiesNothing) {
  const std::string file = signer().sign(signer().profile());
  // Each edit spoils one part of the trust: an empty channel, key id or public key, a key that is
  // no longer Base64, or one that decodes to 31 bytes.
  const std::vector<std::function<void(AccessTrust&)>> edits = {
      [](auto& t) { t.channel.clear(); },
      [](auto& t) { t.key_id.clear(); },
      [](auto& t) { t.public_key.clear(); },
      [](auto& t) { t.public_key.pop_back(); },  // no longer Base64
      [](auto& t) { t.public_key = base64Encode(std::vector<std::uint8_t>(31, 1)); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // The index is traced because the edits have no names.
    SCOPED_TRACE(i);
    AccessTrust trust = signer().trust();
    edits[i](trust);
    EXPECT_FALSE(verifyAccess(file, ValidityTime::Checked, trust).has_value());
  }
}

// kAccessFileLimit is inclusive. A file of exactly that size, padded with spaces, is read and its
// raw text kept unchanged. One byte more is refused with Code::Trust by both readAccessTime and
// verifyAccess. A missing file gets the same user message.
TEST_F(AccessVerify, FileSizeLimitIsExact) {
  test::ScratchDir dir;
  const std::string file = signer().sign(signer().profile());
  // The signed file must be shorter than the limit so it can be padded up to it.
  ASSERT_LT(file.size(), kAccessFileLimit);

  std::string atLimit = file;
  atLimit.resize(kAccessFileLimit, ' ');
  test::writeFile(dir / "at-limit.json", atLimit);
  auto read = readAccessTime(dir / "at-limit.json", ValidityTime::Checked, signer().trust());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->raw, atLimit);

  std::string overLimit = atLimit + " ";
  test::writeFile(dir / "over-limit.json", overLimit);
  auto refused = readAccessTime(dir / "over-limit.json", ValidityTime::Checked, signer().trust());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(Code::Trust));
  EXPECT_FALSE(verifyAccess(overLimit, ValidityTime::Checked, signer().trust()).has_value());

  auto missing = readAccessTime(dir / "missing.json", ValidityTime::Checked, signer().trust());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(message(missing.error()), "安全校验失败，已停止操作，请联系管理员。");
}

TEST(AccessVerifyBuild, DevelopmentKeyVerifiesWithTheBuildParameters) {
  // Runs only when the build's public key equals the development key.
  if (std::string_view(build::kAccessPublicKey) != testbed::kDevelopmentPublicKey) {
    GTEST_SKIP() << "this build is configured with another access key";
  }
  auto key = testbed::SigningKey::development();
  ASSERT_TRUE(key.has_value()) << key.error().text();
  auto ca = *testbed::createCertificateAuthority();
  auto fields = testbed::sampleAccessProfile(ca);
  auto file = testbed::signAccessEnvelope(*key, build::kAccessKeyID,
                                          *testbed::accessProfilePayload(fields));
  ASSERT_TRUE(file.has_value());
  // No trust is passed, so success depends on the build's own key and key id matching the ones
  // used to sign here.
  auto profile = verifyAccess(*file, ValidityTime::Checked);
  EXPECT_TRUE(profile.has_value()) << profile.error().text();
}

TEST(UniqueAccessJSON, Cases) {
  // Example: nested(3) gives "[[[]]]", whose innermost array is at depth 2.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  struct Case {
    std::string text;
    bool unique;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"\u0061":1})", false},
      {R"({"a":1,"A":1})", true},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", true},
      {R"({"x":[{"a":1,"b":{"c":0,"c":0}}]})", false},
      {nested(17), true},   // innermost value at depth 16
      {nested(18), false},  // ... at depth 17
      {R"({"a":)" + nested(16) + "}", true},
      {R"({"a":)" + nested(17) + "}", false},
      {"{} \r\n\t", true},
      {"{}{}", false},
      {"{} x", false},
      {"1 2", false},
      {R"({"a":1)", false},
      {R"({"a":1,})", false},
      {"", false},
      {"\"text\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueAccessJSON(c.text), c.unique) << c.text;
  }
}

}  // namespace
}  // namespace veraro
