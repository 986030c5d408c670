// The IP tunnel's frame reader over a stream that delivers the input in
// pieces. The first byte is the largest piece (0 means 4096), the next two
// pick the MTU within the tunnel's range; packets are read until a read
// fails, and each one is written back.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.hpp"
#include "gateway/ip_tunnel.hpp"
#include "support/chunked_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::uint8_t piece = input.byte();
  const std::size_t chunk = piece == 0 ? 4096 : piece;
  const std::size_t mtu = kMinTunnelMTU + input.be16() % (kMaxTunnelMTU - kMinTunnelMTU + 1);
  auto owned = std::make_unique<testing::ChunkedStream>(input.rest(), chunk);
  testing::ChunkedStream& stream = *owned;
  IPTunnel tunnel(std::move(owned), mtu);
  std::size_t written = 0;
  while (true) {
    auto packet = tunnel.readPacket();
    if (!packet) {
      fuzz::require(tunnel.closed(), "a failed read closes the tunnel");
      break;
    }
    fuzz::require(packet->size() >= kMinIPPacket && packet->size() <= mtu,
                  "a packet read fits the MTU");
    // What the tunnel let in it lets out, as one frame: a two-byte length
    // and the packet.
    fuzz::require(tunnel.writePacket(*packet).has_value(), "a packet read can be written");
    written += 2 + packet->size();
    fuzz::require(stream.written().size() == written, "a packet is written as one frame");
  }
  return 0;
}
