#pragma once

// Well-formed IP packets for the benchmarks: UDP over IPv4 with a valid
// header checksum, and UDP over IPv6, of any size from their header up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veraro::bench {

using Bytes = std::vector<std::uint8_t>;

// 10.0.0.1 -> 10.0.0.2, UDP, `size` bytes in all (at least 20); `id` goes
// into the identification field so that packets of one run can be told apart.
inline Bytes ipv4Packet(std::size_t size, std::uint16_t id = 0) {
  size = std::max<std::size_t>(size, 20);
  Bytes packet(size);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(size >> 8U);
  packet[3] = static_cast<std::uint8_t>(size & 0xFFU);
  packet[4] = static_cast<std::uint8_t>(id >> 8U);
  packet[5] = static_cast<std::uint8_t>(id & 0xFFU);
  packet[6] = 0x40;  // don't fragment
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 10;
  packet[15] = 1;
  packet[16] = 10;
  packet[19] = 2;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 20; at += 2) {
    sum += static_cast<std::uint32_t>((packet[at] << 8U) | packet[at + 1]);
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  const auto checksum = static_cast<std::uint16_t>(~sum & 0xFFFFU);
  packet[10] = static_cast<std::uint8_t>(checksum >> 8U);
  packet[11] = static_cast<std::uint8_t>(checksum & 0xFFU);
  for (std::size_t at = 20; at < size; ++at) {
    packet[at] = static_cast<std::uint8_t>(at * 7U + id);
  }
  return packet;
}

// fd00::1 -> fd00::2, UDP, `size` bytes in all (at least 40).
inline Bytes ipv6Packet(std::size_t size) {
  size = std::max<std::size_t>(size, 40);
  Bytes packet(size);
  const std::size_t payload = size - 40;
  packet[0] = 0x60;
  packet[4] = static_cast<std::uint8_t>(payload >> 8U);
  packet[5] = static_cast<std::uint8_t>(payload & 0xFFU);
  packet[6] = 17;
  packet[7] = 64;
  packet[8] = 0xFD;
  packet[23] = 1;
  packet[24] = 0xFD;
  packet[39] = 2;
  for (std::size_t at = 40; at < size; ++at) {
    packet[at] = static_cast<std::uint8_t>(at * 7U);
  }
  return packet;
}

}  // namespace veraro::bench
