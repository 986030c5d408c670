#pragma once

// What a TUN queue with offloads hands over, one read at a time: a
// virtio-net header, then either a packet whose transport checksum may be
// left to complete, or a TCP segment of up to 64 KiB to be cut at the
// segment size the header gives. The segmenter turns each read into the
// plain packets the tunnel carries, so that a busy sender costs one read per
// 64 KiB instead of one per packet. Writes carry an empty header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace veraro {

inline constexpr std::size_t kVirtioHeaderSize = 10;
// The header before a plain packet written to the queue.
inline constexpr std::array<std::uint8_t, kVirtioHeaderSize> kPlainVirtioHeader{};

class TunSegmenter {
 public:
  // Takes one read (header and packet); the bytes must stay in place until
  // the last packet is taken. A header that asks for what was not offered (a
  // segmentation other than TCP, a checksum outside the packet) or a packet
  // too short for the headers it names is request_denied.
  Status load(std::span<std::uint8_t> read);

  // Copies the next packet of the read into `out` and returns its length; 0
  // when the read is used up. `out` must hold the largest segment the header
  // allows (the interface MTU); else request_denied, and the read is
  // dropped.
  Result<std::size_t> next(std::span<std::uint8_t> out);

  [[nodiscard]] bool pending() const { return !packet_.empty(); }

 private:
  Result<std::size_t> nextSegment(std::span<std::uint8_t> out);

  std::span<std::uint8_t> packet_;  // empty: nothing pending
  bool segmented_ = false;
  std::size_t headers_ = 0;    // IP and TCP headers of each segment
  std::size_t transport_ = 0;  // where the TCP header starts
  std::size_t segment_size_ = 0;
  std::size_t offset_ = 0;  // payload bytes already cut
  std::size_t index_ = 0;   // segments already cut
};

}  // namespace veraro
