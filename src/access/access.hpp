#pragma once

// Signed access profiles: the record that names a client's servers and the
// CA that vouches for its gateway, signed with the key compiled into every
// executable. Every failure to verify a profile is Code::Trust.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "config/config.hpp"

namespace veraro {

inline constexpr std::size_t kAccessFileLimit = 65536;
inline constexpr std::size_t kAccessPayloadLimit = 32768;
inline constexpr int kAccessMaxDepth = 16;

// The file as signed: the key id and the Base64 of the profile and signature.
struct AccessEnvelope {
  std::string key_id;
  std::string payload;
  std::string signature;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("key_id", &AccessEnvelope::key_id),
                      json::field("payload", &AccessEnvelope::payload),
                      json::field("signature", &AccessEnvelope::signature));
};

// The signed payload.
struct AccessProfile {
  std::int64_t schema_version = 0;
  std::string channel;
  std::uint64_t sequence = 0;
  Time not_before;
  Time expires_at;
  std::string gateway;
  std::string identity_issuer;
  std::string enrollment;
  std::string gateway_ca_pem;
  std::string gateway_ca_sha256;
  bool enrollment_system_trust = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("schema_version", &AccessProfile::schema_version),
      json::field("channel", &AccessProfile::channel),
      json::field("sequence", &AccessProfile::sequence),
      json::field("not_before", &AccessProfile::not_before),
      json::field("expires_at", &AccessProfile::expires_at),
      json::field("gateway", &AccessProfile::gateway),
      json::field("identity_issuer", &AccessProfile::identity_issuer),
      json::field("enrollment", &AccessProfile::enrollment),
      json::field("gateway_ca_pem", &AccessProfile::gateway_ca_pem),
      json::field("gateway_ca_sha256", &AccessProfile::gateway_ca_sha256),
      json::field("enrollment_system_trust", &AccessProfile::enrollment_system_trust));
};

// What a profile is verified against. Executables use the values fixed at
// build time; tests point it at keys of their own and a fake clock.
struct AccessTrust {
  std::string public_key;  // standard Base64 of the Ed25519 public key
  std::string key_id;
  std::string channel;
  // The "now" of the validity checks; null: the system clock.
  std::shared_ptr<const Clock> clock = systemClock();

  static AccessTrust fromBuild();
};

// A profile file as read from disk, with the profile it verified to.
struct AccessFile {
  std::string raw;
  AccessProfile profile;
};

// Whether verifying a profile checks the current time against the profile's
// and the CA's validity.
enum class ValidityTime {
  Checked,  // the current time must lie inside both
  Ignored,
};

// Reads at most kAccessFileLimit bytes of `path` and verifies them.
Result<AccessFile> readAccessTime(const std::filesystem::path& path, ValidityTime checkTime,
                                  const AccessTrust& trust = AccessTrust::fromBuild());

// Verifies the bytes of a profile file.
Result<AccessProfile> verifyAccess(std::string_view raw, ValidityTime checkTime,
                                   const AccessTrust& trust = AccessTrust::fromBuild());

// True when `bytes` is one JSON value, no object repeats a member name, no
// value is nested deeper than kAccessMaxDepth and nothing follows.
bool uniqueAccessJSON(std::string_view bytes);

// True when the configuration names the profile's servers.
bool accessMatches(const Config& config, const AccessProfile& profile);

// True when `caFile` holds the profile's CA certificate.
bool matchingAccessCA(std::string_view caFile, const AccessProfile& profile);

// Checks a loaded configuration (paths already absolute) against its
// installed profile and CA file.
Status validateAccess(const Config& config, const AccessTrust& trust = AccessTrust::fromBuild());

// The outcome words of prepareAccess.
inline constexpr std::string_view kAccessInstalled = "installed";
inline constexpr std::string_view kAccessPreserved = "preserved";
inline constexpr std::string_view kAccessReplaced = "replaced_reauthentication_required";

// Writes the configuration at `outputPath` (with access.json and ca.pem
// beside it) from the profile at `profilePath`, migrating the configuration
// at `existingPath` when one is named. `existingPath` may equal `outputPath`.
// Returns the decision word.
Result<std::string> prepareAccess(const std::filesystem::path& profilePath,
                                  const std::filesystem::path& outputPath,
                                  const std::filesystem::path& existingPath,
                                  const AccessTrust& trust = AccessTrust::fromBuild());

}  // namespace veraro
