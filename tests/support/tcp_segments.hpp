/*
 * Builds TCP segments over IPv4 or IPv6 and checks them as a receiver would. tcpSegment has
 * PacketBuilder lay out a zeroed IP packet of the right size, fills in the TCP header, options and
 * payload, then sets the checksum using pseudoSum, wordSum and foldSum. tcpChecksumValid and
 * ipv4HeaderValid run the same sums over a received packet.
 */
#pragma once

// TCP segments over IPv4 (10.0.0.1 → 10.0.0.2) or IPv6 (fd00::1 → fd00::2)
// with correct checksums, and the checks a receiver makes on them, for the
// tests of segmentation and coalescing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/packet_builder.hpp"

namespace veraro::testing {

using SegmentBytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpPush = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;
inline constexpr std::uint8_t kTcpCwr = 0x80;

enum class IPVersion : std::uint8_t { V4, V6 };

// What varies between the segments a test builds; addresses, destination port, window and options
// stay fixed in tcpSegment.
struct TcpShape {
  IPVersion version = IPVersion::V4;
  std::uint32_t sequence = 1000;
  std::uint8_t flags = kTcpAck;
  std::uint16_t id = 7;  // IPv4 identification
  std::uint16_t source_port = 40000;
  std::uint32_t ack = 555;
};

inline std::uint16_t be16At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

inline std::uint32_t be32At(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{be16At(bytes, at)} << 16U) | be16At(bytes, at + 2);
}

inline void putBE16At(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>((value >> 8U) & 0xFFU);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// Sums big-endian 16-bit words without folding; an odd last byte is the high half of a word padded
// with zero, so {0x12, 0x34, 0x56} sums to 0x1234 + 0x5600.
inline std::uint32_t wordSum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 2) {
    sum +=
        static_cast<std::uint32_t>(bytes[at] << 8U) + (at + 1 < bytes.size() ? bytes[at + 1] : 0U);
  }
  return sum;
}

// Adds the carries back into the low 16 bits until none remain, e.g. 0x1FFFE becomes 0xFFFE + 0x1
// = 0xFFFF.
inline std::uint16_t foldSum(std::uint32_t sum) {
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(sum);
}

// Version 4 takes its length from the low nibble of byte 0 (5 words give 20 bytes); anything else
// is taken as IPv6 with 40 bytes and no extension headers.
inline std::size_t ipHeaderSize(std::span<const std::uint8_t> packet) {
  return (packet[0] >> 4U) == 4 ? std::size_t{packet[0] & 0x0FU} * 4 : 40;
}

// The pseudo-header sum of a TCP packet (not folded).
inline std::uint32_t pseudoSum(std::span<const std::uint8_t> packet) {
  const std::size_t ip = ipHeaderSize(packet);
  const auto tcp_length = static_cast<std::uint32_t>(packet.size() - ip);
  // The addresses are bytes 12-19 in IPv4 and 8-39 in IPv6; for a 10-byte payload over IPv4,
  // tcp_length is 62 - 20 = 42.
  return 6 + tcp_length +
         ((packet[0] >> 4U) == 4 ? wordSum(packet.subspan(12, 8)) : wordSum(packet.subspan(8, 32)));
}

inline bool tcpChecksumValid(std::span<const std::uint8_t> packet) {
  // With a correct checksum, the pseudo-header plus the whole segment, checksum included, folds to
  // 0xFFFF.
  return foldSum(pseudoSum(packet) + wordSum(packet.subspan(ipHeaderSize(packet)))) == 0xFFFF;
}

inline bool ipv4HeaderValid(std::span<const std::uint8_t> packet) {
  return foldSum(wordSum(packet.first(ipHeaderSize(packet)))) == 0xFFFF;
}

// A segment carrying `payload`, with a 12-byte option block (NOP, NOP,
// timestamp) as a Linux sender writes it.
inline SegmentBytes tcpSegment(const TcpShape& shape, std::span<const std::uint8_t> payload) {
  const bool v4 = shape.version == IPVersion::V4;
  const std::size_t ip = v4 ? 20 : 40;
  const std::size_t tcp = 32;
  // Protocol 6 keeps PacketBuilder from writing a UDP length into bytes that belong to the TCP
  // header; it still fills the IPv4 header checksum.
  SegmentBytes packet = (v4 ? PacketBuilder("10.0.0.1", "10.0.0.2").identification(shape.id)
                            : PacketBuilder("fd00::1", "fd00::2"))
                            .protocol(6)
                            .size(ip + tcp + payload.size())
                            .build();
  const std::span<std::uint8_t> bytes(packet);
  const auto header = bytes.subspan(ip);
  putBE16At(header, 0, shape.source_port);
  putBE16At(header, 2, 5201);
  putBE16At(header, 4, shape.sequence >> 16U);
  putBE16At(header, 6, shape.sequence & 0xFFFFU);
  putBE16At(header, 8, shape.ack >> 16U);
  putBE16At(header, 10, shape.ack & 0xFFFFU);
  header[12] = static_cast<std::uint8_t>((tcp / 4) << 4U);
  header[13] = shape.flags;
  putBE16At(header, 14, 502);  // window
  // Two NOPs (kind 1), then the timestamp option, kind 8 and length 10, with its value in bytes
  // 24-27 and its echo in 28-31.
  header[20] = 1;
  header[21] = 1;
  header[22] = 8;
  header[23] = 10;
  header[27] = 42;  // timestamp value
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(ip + tcp));
  // The checksum field is still zero while header and payload are summed, so the complement of the
  // folded sum is what to store.
  putBE16At(header, 16, static_cast<std::uint16_t>(~foldSum(pseudoSum(packet) + wordSum(header))));
  return packet;
}

// `size` bytes that differ from byte to byte, starting at `seed`.
inline SegmentBytes payloadBytes(std::size_t size, std::uint8_t seed = 0) {
  SegmentBytes bytes(size);
  for (std::size_t at = 0; at < size; ++at) {
    // Neighbouring bytes differ by 13 modulo 256, never zero; with seed 0 they run 0, 13, 26, and
    // byte 20 is 260 - 256 = 4.
    bytes[at] = static_cast<std::uint8_t>(at * 13U + seed);
  }
  return bytes;
}

}  // namespace veraro::testing
