#pragma once

// Joins runs of TCP segments of one flow into one large packet that the
// kernel splits again (generic segmentation offload through a virtio-net
// header on the TUN interface), so that a burst from a client costs the
// gateway one write to the interface instead of one per packet, and the
// kernel forwards and receives it as one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veraro::testbed {

// The virtio-net header before every packet on a TUN interface opened with
// IFF_VNET_HDR (fields in the host's byte order, little-endian here).
inline constexpr std::size_t kOffloadHeaderSize = 10;
// The most segments one write joins.
inline constexpr std::size_t kMostJoinedSegments = 48;

struct OffloadHeader {
  enum : std::uint8_t { kNeedsChecksum = 1 };
  enum : std::uint8_t { kNone = 0, kTCPv4 = 1, kTCPv6 = 4 };
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kNone;
  std::uint16_t header_length = 0;  // IP and TCP headers
  std::uint16_t segment_size = 0;   // TCP payload per segment
  std::uint16_t checksum_start = 0;
  std::uint16_t checksum_offset = 0;

  [[nodiscard]] std::array<std::uint8_t, kOffloadHeaderSize> bytes() const;
  static OffloadHeader parse(std::span<const std::uint8_t, kOffloadHeaderSize> bytes);
};

// One packet to write: the pieces, in order, that make the header and the
// packet (the pieces point into the coalescer and into the packets given).
using OffloadWrite = std::vector<std::span<const std::uint8_t>>;

class TCPCoalescer {
 public:
  // Groups `packets` (in order) into writes: consecutive TCP segments of one
  // flow with contiguous sequence numbers, equal headers and no flag but ACK
  // (PSH on the last) become one write of at most 64 KiB and
  // kMostJoinedSegments segments; every other packet
  // is written as it is. The writes stay valid until the next call.
  const std::vector<OffloadWrite>& coalesce(std::span<const std::span<const std::uint8_t>> packets);

 private:
  struct Joined {
    std::array<std::uint8_t, kOffloadHeaderSize> offload{};
    std::array<std::uint8_t, 120> headers{};  // IP and TCP headers of the joined packet
  };
  void addPlain(std::span<const std::uint8_t> packet);

  std::vector<OffloadWrite> writes_;
  std::vector<Joined> joined_;  // sized before use: the writes point into it
  static constexpr std::array<std::uint8_t, kOffloadHeaderSize> kPlainHeader{};
};

}  // namespace veraro::testbed
