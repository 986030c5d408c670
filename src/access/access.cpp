/*
 * Verifies signed access profiles and installs them. verifyAccess runs one fixed sequence of
 * checks: a size and duplicate-free JSON check of the envelope, the build's Ed25519 key and key
 * id, and the signature over label, key id, a zero byte and the payload. It then decodes the
 * payload and checks its schema, channel, sequence, validity window, URLs and embedded gateway CA.
 * readAccessTime adds a bounded file read and keeps the raw bytes. validateAccess ties a loaded
 * configuration to that profile and its CA file. prepareAccess verifies a new profile, weighs it
 * against any existing configuration and writes access.json, ca.pem and the configuration side by
 * side.
 */
#include "access/access.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "access/access_label.hpp"
#include "base/build_params.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/openssl_ptr.hpp"
#include "base/secret.hpp"

namespace veraro {
namespace {

// Every trust message gets the same "access profile: " lead-in, so callers see one recognisable
// prefix.
std::unexpected<Error> trustFailure(std::string detail) {
  return fail(Code::Trust, "access profile: " + std::move(detail));
}

// A cause is joined only when it carries no catalogue code of its own, so
// that the user text stays the trust text.
std::unexpected<Error> trustFailure(std::string detail, const Error& cause) {
  Error error(Code::Trust, "access profile: " + std::move(detail));
  if (cause.firstCode() == Code::None) {
    return std::unexpected(std::move(error).wrap(cause));
  }
  // A cause with its own code is flattened into text, so the result carries Code::Trust alone. For
  // example, detail "envelope" and cause detail "bad" give "access profile: envelope: bad".
  return std::unexpected(Error(Code::Trust, error.detail() + ": " + cause.detail()));
}

// The six C-locale whitespace characters, tested directly so that no locale is consulted.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

// The first PEM block of `text`.
struct PemBlock {
  // The PEM label, for example "CERTIFICATE"; empty when OpenSSL returned no name.
  std::string type;
  // True when the block carries header lines before its Base64 body.
  bool has_headers = false;
  // True when nothing but whitespace follows the END line, which also rules out a second block.
  bool only_space_after = false;
  // The decoded body bytes, for a certificate its DER.
  Bytes der;
};

std::optional<PemBlock> decodeFirstPem(std::string_view text) {
  // BIO_new_mem_buf takes an int length, so longer text is refused rather than truncated.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return std::nullopt;
  }
  char* raw_name = nullptr;
  char* raw_header = nullptr;
  unsigned char* raw_data = nullptr;
  long length = 0;
  const int ok = PEM_read_bio_ex(bio.get(), &raw_name, &raw_header, &raw_data, &length,
                                 PEM_FLAG_EAY_COMPATIBLE);
  // The three buffers PEM_read_bio_ex allocated are taken into owning wrappers before the result
  // is checked, so they are freed on the failure path too.
  OpenSSLText name(raw_name);
  OpenSSLText header(raw_header);
  OpenSSLBytes data(raw_data);
  if (ok != 1 || length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.type = name ? name.get() : "";
  // An empty header string counts as no headers.
  block.has_headers = header && header.get()[0] != '\0';
  // The memory BIO has consumed the block up to the end of its END line.
  const auto rest = static_cast<std::size_t>(BIO_pending(bio.get()));
  block.only_space_after = true;
  // The unread `rest` bytes are the tail of `text`. For example, 100 bytes of text with 3 pending
  // means text[97..99] is scanned. The min keeps substr in range.
  for (char c : text.substr(text.size() - std::min(rest, text.size()))) {
    if (!isSpace(c)) {
      block.only_space_after = false;
      break;
    }
  }
  // Copied out because `data` frees its buffer when the function returns.
  block.der.assign(data.get(), data.get() + length);
  return block;
}

// Accepts a CA file whose first block is a CERTIFICATE followed only by whitespace. Unlike step 13
// of verifyAccess, header lines are tolerated.
std::optional<PemBlock> decodeCertificatePem(std::string_view text) {
  auto block = decodeFirstPem(text);
  if (!block || block->type != "CERTIFICATE" || !block->only_space_after) {
    return std::nullopt;
  }
  return block;
}

// Returns an empty string when hashing fails. Callers compare the result as text against the
// profile's digest, so that digest must be spelled as hexEncode spells it.
std::string sha256Hex(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return hexEncode(std::span<const std::uint8_t>(digest, size));
}

bool verifyEd25519(const Bytes& publicKey, const Bytes& signature, const Bytes& message) {
  // An Ed25519 signature is always 64 bytes; any other size fails before OpenSSL is involved.
  if (signature.size() != 64) {
    return false;
  }
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 in OpenSSL uses the one-shot EVP_DigestVerify with no digest; a null key or context
  // short-circuits to false.
  const bool ok = key && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  // Cleared on every path, so a failed verification leaves no queued OpenSSL errors behind for
  // later calls.
  ERR_clear_error();
  return ok;
}

// Unix seconds of an instant, rounded down, as the certificate time check
// compares whole seconds.
std::time_t wholeSeconds(const Time& time) {
  return static_cast<std::time_t>(time.unix_seconds);
}

Status checkAuthority(const Bytes& der, ValidityTime checkTime, const Time& now) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // The DER must be consumed exactly; trailing bytes after the certificate are rejected as well as
  // parse failures.
  if (!cert || cursor != der.data() + der.size()) {
    ERR_clear_error();
    return trustFailure("CA certificate does not parse");
  }
  const std::uint32_t flags = X509_get_extension_flags(cert.get());
  if ((flags & EXFLAG_INVALID) != 0) {
    return trustFailure("CA certificate has invalid extensions");
  }
  // Requires both an explicit basicConstraints extension and the CA flag.
  if (X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1) < 0 || (flags & EXFLAG_CA) == 0) {
    return trustFailure("CA certificate is not a certificate authority");
  }
  // A certificate without a keyUsage extension fails too, not only one whose usage lacks
  // keyCertSign.
  if ((flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN) == 0) {
    return trustFailure("CA certificate may not sign certificates");
  }
  if (checkTime == ValidityTime::Checked) {
    std::time_t seconds = wholeSeconds(now);
    // X509_cmp_time: -1 when the certificate time is at or before `seconds`,
    // 1 when after, 0 on error.
    if (X509_cmp_time(X509_get0_notBefore(cert.get()), &seconds) != -1 ||
        X509_cmp_time(X509_get0_notAfter(cert.get()), &seconds) != 1) {
      ERR_clear_error();
      return trustFailure("CA certificate is outside its validity");
    }
  }
  return {};
}

// Layout: the 17-byte label, the key id, a zero byte, then the payload. For example, key id "k1"
// and a 5-byte payload give 17+2+1+5 = 25 bytes.
Bytes signedBytes(std::string_view keyId, const Bytes& payload) {
  Bytes message;
  message.reserve(kAccessSigningLabel.size() + keyId.size() + 1 + payload.size());
  const auto label = asBytes(kAccessSigningLabel);
  message.insert(message.end(), label.begin(), label.end());
  const auto id = asBytes(keyId);
  message.insert(message.end(), id.begin(), id.end());
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// Relative names in an existing configuration are taken relative to that configuration's
// directory.
std::filesystem::path resolveAgainst(const std::filesystem::path& dir, const std::string& path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : dir / p;
}

// Creates `dir` and any missing parents, each new one private to its owner.
Status createPrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing directory is returned untouched, and its permissions are left as they are.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) {
    return {};
  }
  // parent != dir stops the recursion at a root, whose parent_path is itself.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto status = createPrivateDirectories(parent); !status) {
      return status;
    }
  }
  // create_directory returns false with no error code when the directory already exists by then;
  // that case goes on to set permissions.
  if (!std::filesystem::create_directory(dir, ec) && ec) {
    return fail(Error::plain("create directory " + dir.string() + ": " + ec.message()));
  }
  // replace sets the mode to exactly owner read, write and execute, whatever bits creation left.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) {
    return fail(Error::plain("set permissions of " + dir.string() + ": " + ec.message()));
  }
  return {};
}

}  // namespace

// Uses the key, key id and channel compiled into the build, with the system clock.
AccessTrust AccessTrust::fromBuild() {
  return AccessTrust{build::kAccessPublicKey, build::kAccessKeyID, build::kAccessChannel,
                     systemClock()};
}

bool uniqueAccessJSON(std::string_view bytes) {
  return json::scanUnique(bytes, kAccessMaxDepth);
}

Result<AccessProfile> verifyAccess(std::string_view raw, ValidityTime checkTime,
                                   const AccessTrust& trust) {
  // 1. The build's key.
  const std::optional<Bytes> publicKey = base64Decode(trust.public_key);
  // 2. Size and shape before anything is decoded.
  if (raw.size() > kAccessFileLimit) {
    return trustFailure("file too large");
  }
  // Rejects repeated member names, nesting deeper than 16 and trailing text before decodeJSON sees
  // the bytes.
  if (!uniqueAccessJSON(raw)) {
    return trustFailure("envelope is not unique JSON");
  }
  // 3. A build without trust parameters verifies nothing.
  if (trust.channel.empty() || trust.key_id.empty() || !publicKey || publicKey->size() != 32) {
    return trustFailure("no usable access key in this build");
  }
  // 4.
  AccessEnvelope envelope;
  if (auto status = json::decodeJSON(raw, kAccessFileLimit, envelope); !status) {
    return trustFailure("envelope", status.error());
  }
  // 5.
  if (envelope.key_id != trust.key_id) {
    return trustFailure("unknown key id");
  }
  // 6.
  std::optional<Bytes> payload = base64Decode(envelope.payload, LineBreaks::Skip);
  const std::optional<Bytes> signature = base64Decode(envelope.signature, LineBreaks::Skip);
  // 7.
  if (!payload || !signature) {
    return trustFailure("payload or signature is not Base64");
  }
  // The key id is part of the signed bytes, so a payload signed under one id does not verify under
  // another.
  if (!verifyEd25519(*publicKey, *signature, signedBytes(envelope.key_id, *payload))) {
    return trustFailure("signature does not verify");
  }
  // 8.
  const std::string_view payloadText = asText(*payload);
  // The payload is checked for uniqueness again, since it is a separate JSON text, and decoded
  // under the smaller 32768-byte limit.
  if (!uniqueAccessJSON(payloadText)) {
    return trustFailure("payload is not unique JSON");
  }
  AccessProfile profile;
  if (auto status = json::decodeJSON(payloadText, kAccessPayloadLimit, profile); !status) {
    return trustFailure("payload", status.error());
  }
  // 9. One reading of the clock serves every time check below.
  const Time now = (trust.clock ? trust.clock : systemClock())->nowTime();
  if (profile.schema_version != 1) {
    return trustFailure("unsupported schema version");
  }
  if (profile.channel != trust.channel) {
    return trustFailure("profile is for another channel");
  }
  // Sequence numbers start at 1; prepareAccess orders profiles of one channel by them.
  if (profile.sequence == 0) {
    return trustFailure("sequence is zero");
  }
  // 10.
  if (checkTime == ValidityTime::Checked &&
      (now < profile.not_before || now >= profile.expires_at)) {
    return trustFailure("outside the validity window");
  }
  // 11.
  if (!(profile.not_before < profile.expires_at)) {
    return trustFailure("validity window is empty");
  }
  // 12.
  for (const auto& [name, url] : {std::pair{"gateway", &profile.gateway},
                                  std::pair{"identity_issuer", &profile.identity_issuer},
                                  std::pair{"enrollment", &profile.enrollment}}) {
    if (auto checked = endpoint(*url); !checked) {
      return trustFailure(std::string(name) + " URL", checked.error());
    }
  }
  // 13.
  const std::optional<PemBlock> block = decodeFirstPem(profile.gateway_ca_pem);
  // Only the first block is decoded, and only_space_after rejects anything after it, so exactly
  // one header-free certificate is allowed.
  if (!block || block->type != "CERTIFICATE" || !block->only_space_after || block->has_headers) {
    return trustFailure("CA is not exactly one plain CERTIFICATE block");
  }
  // 14.
  if (auto status = checkAuthority(block->der, checkTime, now); !status) {
    // checkAuthority's errors already carry the trust prefix, so they are passed on unwrapped.
    return std::unexpected(status.error());
  }
  // 15.
  if (sha256Hex(block->der) != profile.gateway_ca_sha256) {
    return trustFailure("CA digest does not match");
  }
  // 16.
  return profile;
}

Result<AccessFile> readAccessTime(const std::filesystem::path& path, ValidityTime checkTime,
                                  const AccessTrust& trust) {
  auto raw = readFileLimited(path, kAccessFileLimit);
  if (!raw) {
    return trustFailure("read " + path.string(), raw.error());
  }
  auto profile = verifyAccess(*raw, checkTime, trust);
  if (!profile) {
    return std::unexpected(profile.error());
  }
  // The raw bytes are kept so that prepareAccess can install and compare exactly what was
  // verified.
  return AccessFile{std::move(*raw), std::move(*profile)};
}

bool accessMatches(const Config& config, const AccessProfile& profile) {
  // Endpoints compare equal up to trailing slashes; the issuer and the system-trust flag must
  // match exactly.
  return trimTrailingSlashes(config.endpoint) == trimTrailingSlashes(profile.gateway) &&
         trimTrailingSlashes(config.enrollment_endpoint) ==
             trimTrailingSlashes(profile.enrollment) &&
         config.identity_issuer == profile.identity_issuer &&
         config.enrollment_system_trust == profile.enrollment_system_trust;
}

bool matchingAccessCA(std::string_view caFile, const AccessProfile& profile) {
  const std::optional<PemBlock> block = decodeCertificatePem(caFile);
  // False for empty or unparsable text, since no block decodes.
  return block && sha256Hex(block->der) == profile.gateway_ca_sha256;
}

Status validateAccess(const Config& config, const AccessTrust& trust) {
  // Skipped only when the build has no channel and the configuration names no profile; either one
  // alone forces the full check.
  if (trust.channel.empty() && config.access_file.empty()) {
    return {};
  }
  // A loaded configuration always has its profile and CA checked against the current time.
  auto access = readAccessTime(config.access_file, ValidityTime::Checked, trust);
  if (!access) {
    return std::unexpected(access.error());
  }
  if (!accessMatches(config, access->profile)) {
    return trustFailure("configuration does not name the profile's servers");
  }
  // The configuration must keep the fixed shape prepareAccess writes: VPN over wintun, no legacy
  // test login and no client certificate or key files.
  if (config.allow_legacy_test_login || config.connection_mode != "vpn" ||
      config.driver_backend != "wintun" || config.product != "vpn" || !config.cert_file.empty() ||
      !config.key_file.empty()) {
    return trustFailure("configuration is not a signed VPN installation");
  }
  auto ca = readFileLimited(config.ca_file, kAccessFileLimit);
  if (!ca) {
    return trustFailure("read CA file", ca.error());
  }
  if (!matchingAccessCA(*ca, access->profile)) {
    return trustFailure("CA file does not hold the profile's CA");
  }
  return {};
}

Result<std::string> prepareAccess(const std::filesystem::path& profilePath,
                                  const std::filesystem::path& outputPath,
                                  const std::filesystem::path& existingPath,
                                  const AccessTrust& trust) {
  // 1.
  auto access = readAccessTime(profilePath, ValidityTime::Checked, trust);
  if (!access) {
    return std::unexpected(access.error());
  }
  const AccessProfile& profile = access->profile;

  Config config;
  // Stays "installed" when no existing configuration is named.
  std::string_view decision = kAccessInstalled;
  // 2-5. Migrate an existing configuration when one is named.
  if (!existingPath.empty()) {
    auto text = readFileLimited(existingPath, kConfigLimit);
    if (!text) {
      return fail(Error(Code::Config, "read existing configuration").wrap(text.error()));
    }
    Config existing;
    Status decoded = json::decodeJSON(*text, kConfigLimit, existing);
    // Wiped before the decode result is examined, so the configuration text is cleared on both
    // paths.
    secureZero(*text);
    if (!decoded) {
      return std::unexpected(decoded.error());
    }
    const std::filesystem::path dir = existingPath.parent_path();

    if (!existing.access_file.empty()) {
      // The installed profile is read with time ignored, so an expired one does not block its
      // successor, but it must still verify under `trust`.
      auto older =
          readAccessTime(resolveAgainst(dir, existing.access_file), ValidityTime::Ignored, trust);
      if (!older) {
        return std::unexpected(older.error());
      }
      // Sequences are compared only within one channel. For example, installed 5 and new 4 fail; 5
      // and 5 fail unless the files are byte-identical, which lets the same profile be
      // reinstalled.
      if (older->profile.channel == profile.channel) {
        if (older->profile.sequence > profile.sequence) {
          return trustFailure("older profile has a higher sequence");
        }
        if (older->profile.sequence == profile.sequence && older->raw != access->raw) {
          return trustFailure("another profile with the same sequence is installed");
        }
      }
    }

    std::string caText;
    if (!existing.ca_file.empty()) {
      // A missing or unreadable CA file leaves caText empty, which never matches, so the
      // configuration is replaced.
      if (auto ca = readFileLimited(resolveAgainst(dir, existing.ca_file), kAccessFileLimit)) {
        caText = std::move(*ca);
      }
    }
    Config compared = existing;
    // An empty issuer is compared as the build default, so a configuration relying on the default
    // can still be preserved.
    if (compared.identity_issuer.empty()) {
      compared.identity_issuer = build::kDefaultIdentityIssuer;
    }
    // The remembered password and the device credentials are protected under
    // the exact endpoint texts, which step 6 sets to the profile's. A
    // configuration that matches only once trailing "/" are trimmed would
    // keep secrets that never open again (and a device that is never
    // enrolled anew): it is replaced like one that does not match.
    const bool sameEndpointTexts =
        existing.endpoint == profile.gateway && existing.enrollment_endpoint == profile.enrollment;
    if (accessMatches(compared, profile) && sameEndpointTexts &&
        matchingAccessCA(caText, profile) && !existing.allow_legacy_test_login &&
        existing.cert_file.empty() && existing.key_file.empty()) {
      // Preserving keeps the existing configuration's other fields, including its protected
      // secrets.
      config = std::move(existing);
      decision = kAccessPreserved;
    } else {
      decision = kAccessReplaced;  // `config` stays empty: sign-in and enrollment start over
    }
  }

  // 6.
  config.endpoint = profile.gateway;
  config.enrollment_endpoint = profile.enrollment;
  config.identity_issuer = profile.identity_issuer;
  config.enrollment_system_trust = profile.enrollment_system_trust;
  config.product = "vpn";
  config.connection_mode = "vpn";
  config.driver_backend = "wintun";
  config.installed_version = build::kCoreVersion;
  config.allow_legacy_test_login = false;
  // Relative names, resolved against the configuration's directory as resolveAgainst does,
  // matching where the files are written below.
  config.ca_file = "ca.pem";
  config.access_file = "access.json";

  // 7-8. File-system errors are returned as they are.
  const std::filesystem::path outDir = outputPath.parent_path();
  if (auto status = createPrivateDirectories(outDir); !status) {
    return std::unexpected(status.error());
  }
  // The profile and CA are written before the configuration that names them. A later failure
  // leaves the earlier replacements in place.
  if (auto status = replaceFile(outDir / "access.json", access->raw, {.temp_prefix = ".access-"});
      !status) {
    return std::unexpected(status.error());
  }
  if (auto status = replaceFile(outDir / "ca.pem", profile.gateway_ca_pem, {.temp_prefix = ".ca-"});
      !status) {
    return std::unexpected(status.error());
  }
  std::string encoded = json::encodeJSON(config);
  auto written = replaceFile(outputPath, encoded, {.temp_prefix = ".conf-"});
  // The encoded configuration is wiped whether or not the write succeeded.
  secureZero(encoded);
  if (!written) {
    return std::unexpected(written.error());
  }
  // 9.
  return std::string(decision);
}

}  // namespace veraro
