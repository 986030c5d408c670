/*
 * Reads, checks and writes the JSON configuration. decodeConfigFile reads at most kConfigLimit
 * bytes and decodes them. loadConfigUnverified adds checkConfig, which validates the values alone
 * and against each other, resolves relative file paths against the configuration's directory and
 * checks the key formats. endpoint and endpointHost expose the endpoint rule, and writeConfig
 * replaces the file in one step, refusing output that the next load would reject.
 */
#include "config/config.hpp"

#include <system_error>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/secret.hpp"
#include "config/url.hpp"

namespace veraro {
namespace {

// The decoded length release_public_key must have.
constexpr std::size_t kReleaseKeyBytes = 32;
// Given to isLowerHex in bytes, so publisher_sha256 must be 64 hexadecimal digits.
constexpr std::size_t kPublisherDigestBytes = 32;

std::unexpected<Error> configError(std::string detail) {
  return fail(Code::Config, std::move(detail));
}

// Only ASCII A to Z change; every other byte stays as it is, so the result does not depend on the
// locale.
std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The parts of a URL that passes the endpoint rule.
Result<UrlParts> endpointParts(std::string_view text) {
  auto parts = splitUrl(text);
  if (!parts) {
    return std::unexpected(Error(Code::Config, "endpoint").wrap(parts.error()));
  }
  if (lowerAscii(parts->scheme) != "https") {
    return configError("endpoint: scheme is not https");
  }
  if (parts->host.empty()) {
    return configError("endpoint: empty host");
  }
  if (parts->userinfo) {
    return configError("endpoint: user information");
  }
  if (parts->query) {
    return configError("endpoint: query");
  }
  if (parts->fragment) {
    return configError("endpoint: fragment");
  }
  if (!parts->path.empty() && parts->path != "/") {
    return configError("endpoint: path other than \"/\"");
  }
  return parts;
}

// The host must pass isLoopbackLiteral. Otherwise the error is named after the checked field.
Status requireLoopbackEndpoint(std::string_view name, std::string_view url) {
  auto parts = endpointParts(url);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  if (!isLoopbackLiteral(parts->host)) {
    return configError(std::string(name) + ": test login needs a loopback IP address");
  }
  return {};
}

// Relative paths are taken relative to the configuration file's directory.
void resolvePath(std::string& field, const std::filesystem::path& directory) {
  // An empty field means "not set" and must not turn into the directory itself.
  if (field.empty()) {
    return;
  }
  std::filesystem::path value(field);
  if (value.is_absolute()) {
    return;
  }
  // relative_path() drops any root name before joining. For example, "certs/../client.pem" beside
  // /etc/v/conf.json becomes /etc/v/client.pem.
  field = (directory / value.relative_path()).lexically_normal().string();
}

// Steps 2-10 of loading: values, consistency, paths and keys.
Status checkConfig(Config& config, const std::filesystem::path& path) {
  // The endpoint must pass the endpoint rule before anything else is checked; the normalized text
  // is discarded.
  if (auto url = endpoint(config.endpoint); !url) {
    return std::unexpected(url.error());
  }
  if (config.product.empty()) {
    return configError("product is empty");
  }
  if (config.installed_version.empty()) {
    return configError("installed_version is empty");
  }
  // Under legacy test login both endpoints must be loopback; enrollment_endpoint is checked only
  // when it is set.
  if (config.allow_legacy_test_login) {
    if (auto s = requireLoopbackEndpoint("endpoint", config.endpoint); !s) {
      return s;
    }
    if (!config.enrollment_endpoint.empty()) {
      if (auto s = requireLoopbackEndpoint("enrollment_endpoint", config.enrollment_endpoint); !s) {
        return s;
      }
    }
  }
  const std::string& mode = config.connection_mode;
  // Empty connection_mode and driver_backend are accepted; otherwise only the named words pass.
  if (!mode.empty() && mode != "proxy" && mode != "vpn") {
    return configError("connection_mode is not \"proxy\" or \"vpn\"");
  }
  const std::string& backend = config.driver_backend;
  if (!backend.empty() && backend != "self" && backend != "wintun") {
    return configError("driver_backend is not \"self\" or \"wintun\"");
  }
  if (!config.enrollment_endpoint.empty()) {
    if (auto url = endpoint(config.enrollment_endpoint); !url) {
      return std::unexpected(Error(Code::Config, "enrollment_endpoint").wrap(url.error()));
    }
  }
  // A half certificate pair fails first; after that, either the pair or an enrollment endpoint
  // must be present.
  if (config.cert_file.empty() != config.key_file.empty()) {
    return configError("cert_file and key_file must both be set or both be empty");
  }
  if (config.cert_file.empty() && config.enrollment_endpoint.empty()) {
    return configError("no client certificate and no enrollment_endpoint");
  }
  // Exactly 32 devices pass; 33 fail.
  if (config.devices.size() > kMaxDevices) {
    return configError("more than 32 devices");
  }

  std::error_code ec;
  // absolute() uses the current directory, so a relative configuration path is anchored there
  // before its parent becomes the base for the other paths.
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    return std::unexpected(Error(Code::Config, "resolve configuration path")
                               .wrap(Error::fromErrno(pathText(path), ec.value())));
  }
  const std::filesystem::path directory = absolute.parent_path();
  // Only these four fields are paths and are resolved; the endpoints and the other strings stay as
  // written.
  for (std::string* field :
       {&config.ca_file, &config.cert_file, &config.key_file, &config.access_file}) {
    resolvePath(*field, directory);
  }

  // An empty key is accepted. Otherwise its Base64 must decode to exactly 32 bytes, for example 44
  // padded characters.
  if (!config.release_public_key.empty()) {
    auto key = base64Decode(config.release_public_key);
    if (!key || key->size() != kReleaseKeyBytes) {
      return configError("release_public_key is not Base64 of 32 bytes");
    }
  }
  // Empty is accepted, and upper-case digits are refused.
  if (!config.publisher_sha256.empty() &&
      !isLowerHex(config.publisher_sha256, kPublisherDigestBytes)) {
    return configError("publisher_sha256 is not 64 lower-case hexadecimal digits");
  }
  return {};
}

}  // namespace

Result<std::string> endpoint(std::string_view text) {
  auto parts = endpointParts(text);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  return lowerAscii(parts->scheme) + "://" + parts->hostPort();
}

Result<std::string> endpointHost(std::string_view text) {
  auto parts = endpointParts(text);
  if (!parts) {
    return std::unexpected(parts.error());
  }
  return std::move(parts->host);
}

Result<Config> decodeConfigFile(const std::filesystem::path& path) {
  auto text = readFileLimited(path, kConfigLimit);
  if (!text) {
    return std::unexpected(Error(Code::Config, "read configuration").wrap(text.error()));
  }
  Config config;
  // Decoding is given the same limit as the read.
  Status decoded = json::decodeJSON(std::string_view(*text), kConfigLimit, config);
  // The raw text can hold encrypted_password and device keys, so it is zeroed whether decoding
  // succeeded or not.
  secureZero(*text);
  if (!decoded) {
    return std::unexpected(Error(Code::Config, "decode " + pathText(path)).wrap(decoded.error()));
  }
  return config;
}

Result<Config> loadConfigUnverified(const std::filesystem::path& path) {
  auto config = decodeConfigFile(path);
  if (!config) {
    return config;
  }
  if (auto checked = checkConfig(*config, path); !checked) {
    return std::unexpected(checked.error());
  }
  return config;
}

Status writeConfig(const std::filesystem::path& path, const Config& config) {
  std::string bytes = json::encodeJSON(config, json::Layout::Indented);
  bytes += '\n';
  // Indenting can push a configuration that was read just under the limit
  // over it; writing it would lose the configuration at the next load.
  if (bytes.size() > kConfigLimit) {
    // The bytes are zeroed on this path and after the replace, since they carry the same secrets
    // as the decoded file.
    secureZero(bytes);
    return configError("configuration would exceed 1 MiB: " + pathText(path));
  }
  ReplaceOptions options;
  // Owner read and write only.
  options.perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  options.temp_prefix = ".conf-";
  auto replaced = replaceFile(path, bytes, options);
  secureZero(bytes);
  if (!replaced) {
    return std::unexpected(
        Error(Code::Config, "write configuration " + pathText(path)).wrap(replaced.error()));
  }
  // A new file that is in place but not yet flushed to disk is written: every
  // reader sees it, and calling the write failed would have the caller report
  // a configuration that it did replace.
  return {};
}

Result<std::filesystem::path> defaultConfigPath() {
  auto executable = currentExecutablePath();
  if (!executable) {
    return std::unexpected(Error(Code::Config, "configuration path").wrap(executable.error()));
  }
  // An executable in /opt/app/vpn gives /opt/app/conf/conf.json.
  return executable->parent_path() / "conf" / "conf.json";
}

}  // namespace veraro
