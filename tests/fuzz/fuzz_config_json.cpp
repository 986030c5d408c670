// The strict JSON decoder with the configuration record.

#include <cstddef>
#include <cstdint>

#include "config/config.hpp"
#include "json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  Config config;
  fuzz::decodeAndRoundTrip(fuzz::asText({data, size}), kConfigLimit, config);
  return 0;
}
