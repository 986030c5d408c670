/*
 * Parses and compares three-part versions, and checks a gateway release record. The record is
 * decoded strictly from JSON; verifyRelease then tests each metadata field against the
 * configuration and last verifies an Ed25519 signature over the metadata re-encoded by
 * encodeReleaseMetadata. That same encoding is what sameRelease compares, so any change to its
 * output changes the bytes the signature must cover.
 */
#include "update/release.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"

namespace veraro {
namespace {

// One part of a version: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> versionPart(std::string_view text) {
  // "0" passes but "01" and "" do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  // from_chars reports values past 64 bits as out of range, so "18446744073709551616" is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view version) {
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = version.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    const auto part = versionPart(version.substr(0, dot));
    if (!part) {
      return std::nullopt;
    }
    parts[i] = *part;
    version = last ? std::string_view{} : version.substr(dot + 1);
  }
  return parts;
}

bool verifySignature(const Bytes& key, const Bytes& signature, std::string_view message) {
  // The key is a raw 32-byte Ed25519 public key. Ed25519 takes the one-shot verify, so no digest
  // is named in the init call. Any null object or failed call gives false.
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto bytes = asBytes(message);
  const bool ok =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), bytes.data(), bytes.size()) ==
          1;
  // The error queue is cleared so a refused signature leaves no OpenSSL errors behind for later
  // calls.
  ERR_clear_error();
  return ok;
}

}  // namespace

bool isValidVersion(std::string_view version) {
  return parseVersion(version).has_value();
}

Result<int> compareVersion(std::string_view a, std::string_view b) {
  const auto left = parseVersion(a);
  const auto right = parseVersion(b);
  if (!left || !right) {
    return fail(Code::Trust, "malformed release version");
  }
  if (*left == *right) {
    return 0;
  }
  // Arrays compare part by part, major first, so numbers win over text: "1.10.0" against "1.9.9"
  // compares 10 with 9 and gives 1.
  return *left < *right ? -1 : 1;
}

std::string encodeReleaseMetadata(const ReleaseMetadata& metadata) {
  return json::encodeJSON(metadata);
}

bool sameRelease(const SignedRelease& a, const SignedRelease& b) {
  // The metadata is compared through its encoded JSON, the same bytes the signature covers, rather
  // than through operator==.
  return a.signature == b.signature &&
         encodeReleaseMetadata(a.metadata) == encodeReleaseMetadata(b.metadata);
}

Result<SignedRelease> decodeSignedRelease(std::string_view text) {
  SignedRelease release;
  // Decoding is bounded by kReleaseReplyLimit. Any failure becomes Code::Trust and keeps the
  // decoder's error inside.
  if (auto decoded = json::decodeJSON(text, kReleaseReplyLimit, release); !decoded) {
    return fail(Error(Code::Trust, "undecodable signed release").wrap(decoded.error()));
  }
  return release;
}

Status verifyRelease(std::uint64_t min_sequence, const Time& now, const SignedRelease& release,
                     const Config& config) {
  const ReleaseMetadata& m = release.metadata;
  const auto refuse = [](std::string why) { return fail(Code::Trust, "release refused: " + why); };
  if (!isLowerHex(m.sha256, 32)) {
    return refuse("the package digest is not 64 lower-case hexadecimal digits");
  }
  if (m.product != config.product) {
    return refuse("another product");
  }
  if (m.channel != kReleaseChannel || m.os != kReleaseOS || m.arch != kReleaseArch) {
    return refuse("another channel or platform");
  }
  // Sequence 0 is always refused, even when min_sequence is 0. A sequence equal to min_sequence is
  // accepted.
  if (m.sequence == 0 || m.sequence < min_sequence) {
    return refuse("sequence " + std::to_string(m.sequence) + " below " +
                  std::to_string(min_sequence));
  }
  // An instant equal to `expires` already counts as expired.
  if (!(now < m.expires)) {
    return refuse("expired");
  }
  // The size is accepted from 1 byte up to and including kMaxPackageSize, which is 1 GiB.
  if (m.size < 1 || m.size > kMaxPackageSize) {
    return refuse("package size out of range");
  }
  if (!isValidVersion(m.version)) {
    return fail(Code::Trust, "malformed release version");
  }
  const auto key = base64Decode(config.release_public_key);
  const auto signature = base64Decode(release.signature);
  // Ed25519 needs exactly a 32-byte key and a 64-byte signature. An undecodable Base64 string
  // fails here too.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) {
    return refuse("no usable release key or signature");
  }
  // The signature is checked over the metadata re-encoded here, not over the reply text as
  // received.
  if (!verifySignature(*key, *signature, encodeReleaseMetadata(m))) {
    return refuse("the signature does not verify");
  }
  return {};
}

}  // namespace veraro
