// The strict JSON decoder with the control request and reply, and the
// request rules applied to what decodes.

#include <cstddef>
#include <cstdint>

#include "control/service_protocol.hpp"
#include "json_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  ServiceRequest request;
  if (fuzz::decodeAndRoundTrip(text, kServiceFrameLimit, request)) {
    (void)request.validate();
  }
  ServiceReply reply;
  fuzz::decodeAndRoundTrip(text, kServiceFrameLimit, reply);
  return 0;
}
