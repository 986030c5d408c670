// The TUN queue's reader of offloaded reads (Linux): a virtio-net header and
// a packet, cut into plain packets for the tunnel.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "service/device/linux/tun_offload.hpp"
#include "service/device/packet_device.hpp"
#include "support/tcp_segments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  std::vector<std::uint8_t> read(data, data + size);
  TunSegmenter segmenter;
  // When load refuses the read, no packet may be left pending.
  if (!segmenter.load(read)) {
    fuzz::require(!segmenter.pending(), "a refused read leaves nothing pending");
    return 0;
  }
  // Reads whose second byte equals 1 after masking its top bit get their checksums checked.
  const bool tcp_v4 = (read[1] & 0x7FU) == 1;
  std::vector<std::uint8_t> buffer(kDeviceMTU);
  // taken counts the packets cut so far. If more than size packets appear, some packet consumed no
  // input, and the run is stopped.
  for (std::size_t taken = 0;; ++taken) {
    fuzz::require(taken <= size, "every packet takes at least one byte of the read");
    const auto got = segmenter.next(buffer);
    // An error or a zero length ends the read, and nothing may remain pending afterwards.
    if (!got || *got == 0) {
      fuzz::require(!segmenter.pending(), "a used or refused read leaves nothing pending");
      return 0;
    }
    fuzz::require(*got <= buffer.size(), "a packet fits the buffer");
    if (tcp_v4) {
      const auto packet = std::span(buffer).first(*got);
      fuzz::require(testing::ipv4HeaderValid(packet), "a cut IPv4 header has its checksum");
      fuzz::require(testing::tcpChecksumValid(packet), "a cut TCP segment has its checksum");
    }
  }
}
