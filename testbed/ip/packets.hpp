#pragma once

// Well-formed IP packets for tests, benchmarks and the testbed peers: UDP over
// IPv4 with a correct header checksum, and UDP over IPv6.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace veraro::testbed {

using PacketBytes = std::vector<std::uint8_t>;
using IPv4Bytes = std::array<std::uint8_t, 4>;

// Writes the header checksum of an IPv4 packet whose header length is in its
// first byte, summing 16-bit words one by one (the reference the packet
// check is measured against).
inline void setIPv4Checksum(std::span<std::uint8_t> packet) {
  const std::size_t header = std::min(packet.size(), (packet[0] & 0x0FU) * std::size_t{4});
  packet[10] = 0;
  packet[11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < header; at += 2) {
    sum += static_cast<std::uint32_t>((packet[at] << 8U) | packet[at + 1]);
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  packet[10] = static_cast<std::uint8_t>((~sum >> 8U) & 0xFFU);
  packet[11] = static_cast<std::uint8_t>(~sum & 0xFFU);
}

// UDP (ports 9, no UDP checksum) over IPv4 from `source` to `destination`,
// `size` bytes in all (at least 28). `id` goes into the identification field
// and seeds the payload pattern, so that packets of one run differ.
inline PacketBytes ipv4UdpPacket(std::size_t size, IPv4Bytes source = {10, 0, 0, 1},
                                 IPv4Bytes destination = {10, 0, 0, 2}, std::uint16_t id = 0) {
  size = std::clamp<std::size_t>(size, 28, 65535);
  PacketBytes packet(size);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(size >> 8U);
  packet[3] = static_cast<std::uint8_t>(size & 0xFFU);
  packet[4] = static_cast<std::uint8_t>(id >> 8U);
  packet[5] = static_cast<std::uint8_t>(id & 0xFFU);
  packet[6] = 0x40;  // don't fragment
  packet[8] = 64;    // TTL
  packet[9] = 17;    // UDP
  std::copy(source.begin(), source.end(), packet.begin() + 12);
  std::copy(destination.begin(), destination.end(), packet.begin() + 16);
  setIPv4Checksum(packet);
  const std::size_t udp = size - 20;
  packet[21] = 9;
  packet[23] = 9;
  packet[24] = static_cast<std::uint8_t>(udp >> 8U);
  packet[25] = static_cast<std::uint8_t>(udp & 0xFFU);
  for (std::size_t at = 28; at < size; ++at) {
    packet[at] = static_cast<std::uint8_t>(at * 7U + id);
  }
  return packet;
}

// UDP over IPv6 from fd00::1 to fd00::2, `size` bytes in all (at least 48).
inline PacketBytes ipv6UdpPacket(std::size_t size) {
  size = std::clamp<std::size_t>(size, 48, 65535 + 40);
  PacketBytes packet(size);
  const std::size_t payload = size - 40;
  packet[0] = 0x60;
  packet[4] = static_cast<std::uint8_t>(payload >> 8U);
  packet[5] = static_cast<std::uint8_t>(payload & 0xFFU);
  packet[6] = 17;  // UDP
  packet[7] = 64;  // hop limit
  packet[8] = 0xFD;
  packet[23] = 1;
  packet[24] = 0xFD;
  packet[39] = 2;
  packet[41] = 9;
  packet[43] = 9;
  packet[44] = packet[4];
  packet[45] = packet[5];
  for (std::size_t at = 48; at < size; ++at) {
    packet[at] = static_cast<std::uint8_t>(at * 7U);
  }
  return packet;
}

}  // namespace veraro::testbed
