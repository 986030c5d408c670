#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace veraro {

// One enrolled device of an account (values of Config::devices).
struct DeviceCredential {
  std::string encrypted_session;
  std::string encrypted_key;
  std::string certificate;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("encrypted_session", &DeviceCredential::encrypted_session, json::OmitEmpty),
      json::field("encrypted_key", &DeviceCredential::encrypted_key),
      json::field("certificate", &DeviceCredential::certificate, json::OmitEmpty));
};

// The record of client.json and conf.json. Members are written in this order.
struct Config {
  std::string access_file;
  std::string identity_issuer;
  bool enrollment_system_trust = false;
  bool allow_legacy_test_login = false;
  std::string identity_email;
  std::string driver_backend;
  std::string endpoint;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string product;
  std::string release_public_key;
  std::string installed_version;
  std::uint64_t installed_sequence = 0;
  std::string publisher_sha256;
  std::string msi_product_code;
  bool proxy_ipv6 = false;
  std::string account;
  bool remember_password = false;
  std::string encrypted_password;
  std::string password_note;
  std::string enrollment_endpoint;
  std::map<std::string, DeviceCredential> devices;
  std::string connection_mode;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("access_file", &Config::access_file, json::OmitEmpty),
      json::field("identity_issuer", &Config::identity_issuer, json::OmitEmpty),
      json::field("enrollment_system_trust", &Config::enrollment_system_trust, json::OmitEmpty),
      json::field("allow_legacy_test_login", &Config::allow_legacy_test_login, json::OmitEmpty),
      json::field("identity_email", &Config::identity_email, json::OmitEmpty),
      json::field("driver_backend", &Config::driver_backend, json::OmitEmpty),
      json::field("endpoint", &Config::endpoint), json::field("ca_file", &Config::ca_file),
      json::field("cert_file", &Config::cert_file), json::field("key_file", &Config::key_file),
      json::field("product", &Config::product),
      json::field("release_public_key", &Config::release_public_key),
      json::field("installed_version", &Config::installed_version),
      json::field("installed_sequence", &Config::installed_sequence),
      json::field("publisher_sha256", &Config::publisher_sha256),
      json::field("msi_product_code", &Config::msi_product_code),
      json::field("proxy_ipv6", &Config::proxy_ipv6),
      json::field("account", &Config::account, json::OmitEmpty),
      json::field("remember_password", &Config::remember_password, json::OmitEmpty),
      json::field("encrypted_password", &Config::encrypted_password, json::OmitEmpty),
      json::field("password_note", &Config::password_note, json::OmitEmpty),
      json::field("enrollment_endpoint", &Config::enrollment_endpoint, json::OmitEmpty),
      json::field("devices", &Config::devices, json::OmitEmpty),
      json::field("connection_mode", &Config::connection_mode, json::OmitEmpty));
};

inline constexpr std::size_t kConfigLimit = 1 << 20;  // 1 MiB
inline constexpr std::size_t kMaxDevices = 32;

// The endpoint rule: an absolute https URL (scheme compared lower-cased) with
// a host, no user information, query or fragment, and a path that is empty or
// "/". Returns the URL text with the path removed. Failure: Code::Config.
Result<std::string> endpoint(std::string_view text);

// The host of a URL that passes the endpoint rule; an IPv6 literal comes
// without its brackets. Failure: Code::Config.
Result<std::string> endpointHost(std::string_view text);

// Reads and strictly decodes a configuration file (limit kConfigLimit)
// without validating its values. Failure: Code::Config.
Result<Config> decodeConfigFile(const std::filesystem::path& path);

// Reads, decodes, validates and resolves a configuration file without the
// signed-profile check. Nothing may start a session from its result; it
// exists for loadConfig (access/load_config.hpp) and tests.
Result<Config> loadConfigUnverified(const std::filesystem::path& path);

// Replaces a configuration file in one step (JSON indented by two spaces and
// one line feed; temporary ".conf-<random>.tmp" in the same directory).
// Bytes over kConfigLimit, which the next load would refuse, are not written
// and the old file stays (Code::Config).
Status writeConfig(const std::filesystem::path& path, const Config& config);

// The desktop client's configuration path: conf/conf.json below the
// directory of the running executable.
Result<std::filesystem::path> defaultConfigPath();

}  // namespace veraro
