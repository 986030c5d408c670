// RFC 3339 parsing, and formatting what parsed.

#include <cstddef>
#include <cstdint>

#include "base/time.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const auto time = parseRFC3339(fuzz::asText({data, size}));
  if (!time) {
    return 0;
  }
  fuzz::require(time->nanos < 1'000'000'000U, "nanoseconds stay below a second");
  // Written in its own offset, the instant reads back with that offset.
  const auto again = parseRFC3339(formatRFC3339(*time));
  fuzz::require(again && *again == *time && again->offset_seconds == time->offset_seconds,
                "a parsed time formats to text that parses to the same time");
  (void)formatRFC3339(*time, Fraction::Seven, TimeOffset::UTC);
  (void)formatRFC3339(*time, Fraction::None);
  (void)time->toSystem();
  return 0;
}
