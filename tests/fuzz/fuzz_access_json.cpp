// The strict JSON decoder with the access envelope and profile, and the
// uniqueness scan that runs before them.

#include <cstddef>
#include <cstdint>

#include "access/access.hpp"
#include "json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  const bool unique = uniqueAccessJSON(text);
  AccessEnvelope envelope;
  AccessProfile profile;
  const bool isEnvelope = fuzz::decodeAndRoundTrip(text, kAccessFileLimit, envelope);
  const bool isProfile = fuzz::decodeAndRoundTrip(text, kAccessPayloadLimit, profile);
  const bool decoded = isEnvelope || isProfile;
  // Both records hold only scalars, so a document that decodes into either is
  // flat and must pass the scan, whose only extra rule is a smaller depth.
  fuzz::require(!decoded || unique, "a decodable access document passes the uniqueness scan");
  return 0;
}
