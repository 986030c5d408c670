#pragma once

// Signed access profiles: the profile payload, the bytes its signature
// covers and the envelope file.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "signing/certificates.hpp"
#include "signing/encoding.hpp"
#include "signing/keys.hpp"

namespace veraro::testbed {

// The profile's fields in the order they are written. Times are kept as text
// so that tests can write malformed ones.
struct AccessProfileFields {
  std::int64_t schema_version = 1;
  std::string channel;
  std::uint64_t sequence = 1;
  std::string not_before;
  std::string expires_at;
  std::string gateway;
  std::string identity_issuer;
  std::string enrollment;
  std::string gateway_ca_pem;
  std::string gateway_ca_sha256;
  bool enrollment_system_trust = false;
};

// A profile that verifies in a development build at `now`: channel "dev",
// valid from an hour before `now` until 30 days after it, server URLs under
// ".invalid" and `ca` as the gateway CA.
AccessProfileFields sampleAccessProfile(
    const Certificate& ca,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The payload as an ordered JSON object, for tests that add or drop members.
nlohmann::ordered_json accessProfileJson(const AccessProfileFields& fields);
// Compact JSON text in declared order. Fails on text that is not UTF-8.
Result<std::string> accessProfilePayload(const AccessProfileFields& fields);

// label, key_id, a zero byte, then the payload: what the signature covers.
Bytes accessSignedBytes(std::string_view key_id, std::string_view payload);

// The three envelope members as they are written in the file.
struct AccessEnvelope {
  std::string key_id;
  std::string payload;    // standard Base64 of the payload bytes
  std::string signature;  // standard Base64 of the 64-byte signature
};

// Signs raw payload bytes, which need not be valid JSON.
Result<AccessEnvelope> signAccess(const SigningKey& key, std::string_view key_id,
                                  std::string_view payload);
// {"key_id":..,"payload":..,"signature":..}, compact. Fails on a key_id that
// is not UTF-8 (write such files by hand).
Result<std::string> accessEnvelopeJson(const AccessEnvelope& envelope);
// signAccess followed by accessEnvelopeJson.
Result<std::string> signAccessEnvelope(const SigningKey& key, std::string_view key_id,
                                       std::string_view payload);

}  // namespace veraro::testbed
