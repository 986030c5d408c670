#pragma once

// Signed client releases: the three-part version rule, the release record
// the gateway publishes, and its verification against the configuration's
// release key.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "config/config.hpp"

namespace veraro {

// "MAJOR.MINOR.PATCH": each part 0 or decimal digits without a leading zero,
// each an unsigned 64-bit number.
bool isValidVersion(std::string_view version);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`, part by part;
// a malformed version is Code::Trust.
Result<int> compareVersion(std::string_view a, std::string_view b);

inline constexpr std::string_view kReleaseChannel = "stable";
inline constexpr std::string_view kReleaseOS = "windows";
inline constexpr std::string_view kReleaseArch = "amd64";
inline constexpr std::int64_t kMaxPackageSize = std::int64_t{1} << 30;
// A release reply and the stored state's release are read with this limit.
inline constexpr std::size_t kReleaseReplyLimit = 4194304;

struct ReleaseMetadata {
  std::string product;
  std::string channel;
  std::string version;
  std::string os;
  std::string arch;
  std::uint64_t sequence = 0;
  Time expires;
  std::string sha256;
  std::int64_t size = 0;

  friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("product", &ReleaseMetadata::product),
      json::field("channel", &ReleaseMetadata::channel),
      json::field("version", &ReleaseMetadata::version), json::field("os", &ReleaseMetadata::os),
      json::field("arch", &ReleaseMetadata::arch),
      json::field("sequence", &ReleaseMetadata::sequence),
      json::field("expires", &ReleaseMetadata::expires),
      json::field("sha256", &ReleaseMetadata::sha256), json::field("size", &ReleaseMetadata::size));
};

struct SignedRelease {
  ReleaseMetadata metadata;
  std::string signature;  // standard Base64 of 64 bytes

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("metadata", &SignedRelease::metadata),
                      json::field("signature", &SignedRelease::signature));
};

// Two releases are the same release when every metadata field (instants by
// the moment and the offset they were written with) and the signature match.
bool sameRelease(const SignedRelease& a, const SignedRelease& b);

// The bytes the release key signs: the metadata as compact JSON in declared
// order, the time with as many fraction digits as it needs.
std::string encodeReleaseMetadata(const ReleaseMetadata& metadata);

// A signed release from the gateway's reply (strict JSON); Code::Trust when
// it does not decode.
Result<SignedRelease> decodeSignedRelease(std::string_view text);

// Accepts `release` for `config` at `now` when its sequence is at least
// `min_sequence` (and not 0), it has not expired, its digest, product,
// channel, platform, size and version are well-formed and its signature
// verifies under the configuration's release key. Every refusal is
// Code::Trust.
Status verifyRelease(std::uint64_t min_sequence, const Time& now, const SignedRelease& release,
                     const Config& config);

}  // namespace veraro
