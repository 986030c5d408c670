/*
 * Builds signed access profiles for tests. A profile's fields become an ordered JSON object and
 * then compact text. That text is signed together with a label and the key id, then stored as
 * Base64 in a three-member envelope. accessSignedBytes fixes the exact bytes that are signed, and
 * both signAccess and signAccessEnvelope go through it. A verifier must therefore rebuild the same
 * label, key_id, zero byte and payload sequence from the decoded payload.
 */
#include "signing/access.hpp"

#include <algorithm>

#include "access/access_label.hpp"

namespace veraro::testbed {
namespace {

// nlohmann's dump throws on strings that are not valid UTF-8. The exception is turned into an
// error result, so no caller sees a throw.
Result<std::string> compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(Error::plain(std::string("write JSON: ") + error.what()));
  }
}

}  // namespace

AccessProfileFields sampleAccessProfile(const Certificate& ca,
                                        std::chrono::system_clock::time_point now) {
  AccessProfileFields fields;
  fields.channel = std::string(kDevelopmentChannel);
  fields.not_before = rfc3339(now - std::chrono::hours(1));
  fields.expires_at = rfc3339(now + std::chrono::days(30));
  fields.gateway = "https://gateway.veraro.invalid";
  fields.identity_issuer = "https://id.veraro.invalid";
  fields.enrollment = "https://enroll.veraro.invalid";
  fields.gateway_ca_pem = ca.pem;
  fields.gateway_ca_sha256 = ca.sha256;
  return fields;
}

// Members are assigned in the struct's order, and ordered_json keeps insertion order, so the
// dumped text follows that order byte for byte.
nlohmann::ordered_json accessProfileJson(const AccessProfileFields& fields) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["schema_version"] = fields.schema_version;
  value["channel"] = fields.channel;
  value["sequence"] = fields.sequence;
  value["not_before"] = fields.not_before;
  value["expires_at"] = fields.expires_at;
  value["gateway"] = fields.gateway;
  value["identity_issuer"] = fields.identity_issuer;
  value["enrollment"] = fields.enrollment;
  value["gateway_ca_pem"] = fields.gateway_ca_pem;
  value["gateway_ca_sha256"] = fields.gateway_ca_sha256;
  value["enrollment_system_trust"] = fields.enrollment_system_trust;
  return value;
}

Result<std::string> accessProfilePayload(const AccessProfileFields& fields) {
  return compact(accessProfileJson(fields));
}

Bytes accessSignedBytes(std::string_view key_id, std::string_view payload) {
  // Sized once and filled: appending made optimised mingw-w64 builds of
  // GCC 12 warn about an overflow that cannot happen.
  Bytes signed_bytes(kAccessSigningLabel.size() + key_id.size() + 1 + payload.size());
  // Example: key_id "k1" and a 10-byte payload give a buffer of the label's size plus 13. The zero
  // byte keeps key_id "ab" with payload "c" from signing the same bytes as key_id "a" with payload
  // "bc".
  auto out = std::ranges::copy(kAccessSigningLabel, signed_bytes.begin()).out;
  out = std::ranges::copy(key_id, out).out;
  *out++ = 0;
  std::ranges::copy(payload, out);
  return signed_bytes;
}

Result<AccessEnvelope> signAccess(const SigningKey& key, std::string_view key_id,
                                  std::string_view payload) {
  // The signature covers the raw payload bytes, not the Base64 text that goes into the envelope.
  auto signature = key.sign(accessSignedBytes(key_id, payload));
  if (!signature) {
    return fail(signature.error());
  }
  return AccessEnvelope{std::string(key_id), base64(bytesOf(payload)), base64(*signature)};
}

Result<std::string> accessEnvelopeJson(const AccessEnvelope& envelope) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["key_id"] = envelope.key_id;
  value["payload"] = envelope.payload;
  value["signature"] = envelope.signature;
  return compact(value);
}

Result<std::string> signAccessEnvelope(const SigningKey& key, std::string_view key_id,
                                       std::string_view payload) {
  auto envelope = signAccess(key, key_id, payload);
  if (!envelope) {
    return fail(envelope.error());
  }
  return accessEnvelopeJson(*envelope);
}

}  // namespace veraro::testbed
