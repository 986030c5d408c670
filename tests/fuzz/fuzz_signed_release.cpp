// The signed release of /v1/update: strict decoding, the client's own
// encoding of the metadata (what the release key signs) and verification.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "json_round_trip.hpp"
#include "update/release.hpp"

namespace {

using namespace veraro;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText({data, size});
  fuzz::readsAsTheLibrary(text);
  // Any refused input must fail with Code::Trust, whatever the reason.
  const auto release = decodeSignedRelease(text);
  if (!release) {
    fuzz::require(release.error().code() == Code::Trust,
                  "every refusal of a release is update_trust_failed");
    return 0;
  }
  // Encodes the metadata, decodes it under the reply limit, and encodes it again. The second text
  // must equal the first.
  const std::string encoded = encodeReleaseMetadata(release->metadata);
  ReleaseMetadata again;
  fuzz::require(json::decodeJSON(encoded, kReleaseReplyLimit, again).has_value(),
                "the signed encoding reads back");
  fuzz::require(encodeReleaseMetadata(again) == encoded, "the signed encoding is stable");
  fuzz::require(sameRelease(*release, *release), "a release is the same as itself");
  // Verifies against the release's own product and a fixed key, using 0 and a default Time. A
  // release that verifies must carry a valid version; a refusal is allowed.
  Config config;
  config.product = release->metadata.product;
  config.release_public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const auto verified = verifyRelease(0, Time{}, *release, config);
  fuzz::require(!verified || isValidVersion(release->metadata.version),
                "a verified release has a valid version");
  return 0;
}
