// The IP packet check and the local-traffic test. The first two bytes are
// the MTU (big-endian); the rest is the packet.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "packet/ip_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::size_t mtu = input.be16();
  const auto packet = input.rest();
  const auto ends = inspectIPPacket(packet, mtu);
  (void)localAdapterControlPacket(packet);
  if (ends) {
    fuzz::require(packet.size() <= mtu && packet.size() >= kMinIPPacket,
                  "an accepted packet fits the MTU and the minimum");
  } else {
    fuzz::require(ends.error().is(Code::Denied), "a refused packet is denied");
  }
  return 0;
}
