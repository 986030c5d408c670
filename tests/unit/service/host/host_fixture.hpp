#pragma once

// An installation directory for the service tests: a signed access profile,
// its gateway CA and client.json naming a driver backend.

#include <filesystem>
#include <string>
#include <string_view>

#include "access/access.hpp"
#include "base/json.hpp"
#include "signing/access.hpp"
#include "signing/keys.hpp"
#include "support/temp_dir.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro::test {

inline constexpr std::string_view kServiceConfigName = "client.json";

// Writes access.json (the profile signed with `key` as `key_id`), ca.pem and
// client.json with `backend` as driver_backend (left out when empty).
inline void writeServiceConfig(const std::filesystem::path& dir, const testbed::SigningKey& key,
                               std::string_view key_id, const testbed::AccessProfileFields& profile,
                               std::string_view backend) {
  auto envelope =
      testbed::signAccessEnvelope(key, key_id, testbed::accessProfilePayload(profile).value());
  testing::writeFile(dir / "access.json", envelope.value());
  testing::writeFile(dir / "ca.pem", profile.gateway_ca_pem);
  json::Value config = validConfigJson();
  config["access_file"] = "access.json";
  config["identity_issuer"] = profile.identity_issuer;
  config["endpoint"] = profile.gateway;
  config["enrollment_endpoint"] = profile.enrollment;
  config["connection_mode"] = "vpn";
  if (!backend.empty()) {
    config["driver_backend"] = std::string(backend);
  }
  testing::writeFile(dir / kServiceConfigName, config.dump());
}

// The trust of a build without an access channel, which accepts
// configurations that name no access profile (the only ones that may choose
// backend "self" or carry a certificate file).
inline AccessTrust unsignedTrust() {
  AccessTrust trust;
  trust.channel.clear();
  return trust;
}

// client.json without an access profile, with `backend` as driver_backend
// (left out when empty) and the members of `extra`; `ca_pem` as ca.pem.
inline void writeUnsignedServiceConfig(const std::filesystem::path& dir, std::string_view ca_pem,
                                       std::string_view backend,
                                       const json::Value& extra = json::Value::object()) {
  testing::writeFile(dir / "ca.pem", ca_pem);
  json::Value config = validConfigJson();
  config["connection_mode"] = "vpn";
  if (!backend.empty()) {
    config["driver_backend"] = std::string(backend);
  }
  config.update(extra);
  testing::writeFile(dir / kServiceConfigName, config.dump());
}

}  // namespace veraro::test
