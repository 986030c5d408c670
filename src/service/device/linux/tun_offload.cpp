/*
 * Undoes the kernel's virtio-net offloads on TUN reads. load() parses one read's header: it
 * completes a plain packet's partial checksum in place, or validates and records a TCP
 * segmentation request. next() then hands out the plain packet once, or via nextSegment() one
 * segment per call with rebuilt IP and TCP headers until the payload is used up. The segmenter
 * keeps spans into the caller's read buffer, so that buffer must stay unchanged until next()
 * returns 0. load() resets all state, dropping any segments not yet taken.
 */
#include "service/device/linux/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

namespace veraro {
namespace {

constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kSegmentNone = 0;
constexpr std::uint8_t kSegmentTCPv4 = 1;
constexpr std::uint8_t kSegmentTCPv6 = 4;
// load() masks this bit off the segmentation type, so ECN-marked TCP segments take the same path
// as plain ones.
constexpr std::uint8_t kSegmentECN = 0x80;
constexpr std::size_t kTCPChecksumOffset = 16;
constexpr std::size_t kUDPChecksumOffset = 6;
constexpr std::uint8_t kFlagFin = 0x01;
constexpr std::uint8_t kFlagPush = 0x08;
constexpr std::uint8_t kFlagCwr = 0x80;
constexpr std::uint32_t kProtocolTCP = 6;

// The virtio header fields are read little-endian; the packet's own fields use be16 and be32.
std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8U));
}

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24U) | (std::uint32_t{bytes[at + 1]} << 16U) |
         (std::uint32_t{bytes[at + 2]} << 8U) | bytes[at + 3];
}

void putBE16(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>((value >> 8U) & 0xFFU);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

void putBE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  putBE16(bytes, at, value >> 16U);
  putBE16(bytes, at + 2, value & 0xFFFFU);
}

// The one's-complement sum of the big-endian 16-bit words of `bytes` (an
// odd last byte padded with zero), folded to 16 bits. The sum does not
// depend on byte order, so it runs over native 32-bit halves of 8-byte
// loads and is swapped once at the end.
std::uint64_t sumWords(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  // Each 8-byte load adds its two 32-bit halves to a 64-bit sum. Carries collect in the upper bits
  // and are folded back below; for reads up to 64 KiB the sum stays far below overflow.
  for (; left >= 8; at += 8, left -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    sum += (word & 0xFFFFFFFFU) + (word >> 32U);
  }
  if (left >= 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, at, sizeof word);
    sum += word;
    at += 4;
    left -= 4;
  }
  if (left >= 2) {
    std::uint16_t word = 0;
    std::memcpy(&word, at, sizeof word);
    sum += word;
    at += 2;
    left -= 2;
  }
  if (left == 1) {
    // The low byte in native order, which the swap below makes the high one.
    const std::array<std::uint8_t, 2> padded{*at, 0};
    std::uint16_t word = 0;
    std::memcpy(&word, padded.data(), sizeof word);
    sum += word;
  }
  // Carries are folded back in until 16 bits remain: 0x2FFFD becomes 0xFFFD + 0x2 = 0xFFFF.
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    folded = std::byteswap(folded);
  }
  return folded;
}

std::uint16_t fold(std::uint64_t sum) {
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(sum);
}

Error refused(const std::string& what) {
  return Error(Code::Denied, "TUN offload: " + what);
}

}  // namespace

Status TunSegmenter::load(std::span<std::uint8_t> read) {
  packet_ = {};
  segmented_ = false;
  offset_ = 0;
  index_ = 0;
  // At least one byte must follow the header, so packet[0] read below exists.
  if (read.size() <= kVirtioHeaderSize) {
    return fail(refused("a read of " + std::to_string(read.size()) + " bytes"));
  }
  const std::uint8_t flags = read[0];
  const auto kind = static_cast<std::uint8_t>(read[1] & ~kSegmentECN);
  const std::size_t segment_size = le16(read, 4);
  const std::size_t start = le16(read, 6);
  const std::size_t offset = le16(read, 8);
  const auto packet = read.subspan(kVirtioHeaderSize);
  const bool checksum = (flags & kNeedsChecksum) != 0;
  // Checked before anything is written at start+offset, since both values come from the kernel's
  // header.
  if (checksum && start + offset + 2 > packet.size()) {
    return fail(refused("a checksum outside the packet"));
  }

  if (kind == kSegmentNone) {
    if (checksum) {
      // The field holds the pseudo-header sum; the sum runs to the end.
      std::uint16_t sum = ~fold(sumWords(packet.subspan(start)));
      if (sum == 0 && offset == kUDPChecksumOffset) {
        sum = 0xFFFF;  // a UDP checksum of 0 would mean none
      }
      putBE16(packet, start + offset, sum);
    }
    packet_ = packet;
    return {};
  }

  const unsigned version = packet[0] >> 4U;
  // Only TCPv4 on an IPv4 packet or TCPv6 on an IPv6 packet passes; any other segmentation type is
  // refused.
  if ((kind != kSegmentTCPv4 || version != 4) && (kind != kSegmentTCPv6 || version != 6)) {
    return fail(refused("segmentation type " + std::to_string(read[1]) + " for IPv" +
                        std::to_string(version)));
  }
  // IPv4 uses its IHL in 32-bit words, so 0x45 gives 20. IPv6 uses the fixed 40 bytes, and start
  // may lie beyond them only for IPv6.
  const std::size_t ip_header = version == 4 ? static_cast<std::size_t>(packet[0] & 0x0FU) * 4 : 40;
  if (!checksum || offset != kTCPChecksumOffset || ip_header < 20 || start < ip_header ||
      (version == 4 && start != ip_header) || segment_size == 0) {
    return fail(refused("a TCP segmentation header that does not match its packet"));
  }
  // The TCP data offset is the high nibble of byte 12, in 32-bit words, so 0x80 gives 32 bytes.
  // start+12 is in range because the checksum check above required start+18 <= size.
  const std::size_t tcp_header = static_cast<std::size_t>(packet[start + 12] >> 4U) * 4;
  if (tcp_header < 20 || start + tcp_header >= packet.size()) {
    return fail(refused("a TCP segment without payload or with a cut header"));
  }
  packet_ = packet;
  segmented_ = true;
  transport_ = start;
  headers_ = start + tcp_header;
  segment_size_ = segment_size;
  return {};
}

Result<std::size_t> TunSegmenter::next(std::span<std::uint8_t> out) {
  if (packet_.empty()) {
    return std::size_t{0};
  }
  if (segmented_) {
    return nextSegment(out);
  }
  // std::exchange empties packet_ before the size check, so a plain packet is handed out at most
  // once, even when it is refused.
  const auto packet = std::exchange(packet_, {});
  if (out.size() < packet.size()) {
    return fail(refused("a packet of " + std::to_string(packet.size()) + " bytes"));
  }
  std::copy(packet.begin(), packet.end(), out.begin());
  return packet.size();
}

Result<std::size_t> TunSegmenter::nextSegment(std::span<std::uint8_t> out) {
  // With 52 header bytes, a payload of 3000 and segment_size 1400, successive calls copy 1400,
  // 1400 and 200 bytes and return totals 1452, 1452 and 252.
  const std::size_t payload = packet_.size() - headers_;
  const std::size_t length = std::min(segment_size_, payload - offset_);
  const std::size_t total = headers_ + length;
  if (out.size() < total) {
    // A segment that does not fit drops the rest of the payload, so the next call returns 0
    // instead of failing again.
    packet_ = {};
    return fail(refused("a segment of " + std::to_string(total) + " bytes"));
  }
  const bool last = offset_ + length == payload;
  const auto segment = out.first(total);
  std::copy_n(packet_.begin(), headers_, segment.begin());
  std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(headers_ + offset_), length,
              segment.begin() + static_cast<std::ptrdiff_t>(headers_));

  // The pseudo-header's protocol and TCP-length terms. The addresses are added below according to
  // the IP version.
  std::uint64_t pseudo = kProtocolTCP + (total - transport_);
  if ((segment[0] >> 4U) == 4) {
    putBE16(segment, 2, static_cast<std::uint32_t>(total));
    // Each segment's IPv4 identification is the original plus its index: ID 100 gives 100, 101,
    // 102.
    putBE16(segment, 4, static_cast<std::uint32_t>(be16(packet_, 4) + index_));
    // Zeroed first so that the header checksum is computed over a zero field.
    putBE16(segment, 10, 0);
    putBE16(segment, 10, static_cast<std::uint16_t>(~fold(sumWords(segment.first(transport_)))));
    // Bytes 12 to 19 hold the IPv4 source and destination addresses.
    pseudo += sumWords(segment.subspan(12, 8));
  } else {
    // The IPv6 payload length excludes the 40-byte fixed header. Bytes 8 to 39 hold the two
    // addresses.
    putBE16(segment, 4, static_cast<std::uint32_t>(total - 40));
    pseudo += sumWords(segment.subspan(8, 32));
  }
  const auto tcp = segment.subspan(transport_);
  // The sequence number advances by the payload already sent, so the third 1400-byte segment
  // starts at the original plus 2800.
  putBE32(tcp, 4, be32(packet_, transport_ + 4) + static_cast<std::uint32_t>(offset_));
  // FIN and PSH are kept only on the last segment, and CWR only on the first.
  if (!last) {
    tcp[13] &= static_cast<std::uint8_t>(~(kFlagFin | kFlagPush));
  }
  if (index_ != 0) {
    tcp[13] &= static_cast<std::uint8_t>(~kFlagCwr);
  }
  putBE16(tcp, kTCPChecksumOffset, 0);
  putBE16(tcp, kTCPChecksumOffset, static_cast<std::uint16_t>(~fold(pseudo + sumWords(tcp))));

  offset_ += length;
  ++index_;
  // Clearing packet_ after the last segment makes next() return 0, which sends the reader back to
  // load a new read.
  if (last) {
    packet_ = {};
  }
  return total;
}

}  // namespace veraro
