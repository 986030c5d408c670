// The IPv4 header checksum over every header length, with sums that carry
// many times over.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/tunnel_packet.hpp"

namespace veraro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP packet with an `ihl`-word header whose addresses and options are
// mostly 0xFF bytes, so that its 16-bit sum carries, and a valid checksum
// computed word by word.
Bytes packetWithHeaderWords(std::size_t ihl) {
  const std::size_t headerLength = ihl * 4;
  Bytes packet(headerLength + 8, 0xFF);
  packet[0] = static_cast<std::uint8_t>(0x40U | ihl);
  packet[1] = 0;
  packet[2] = 0;
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[6] = 0x40;
  packet[7] = 0;
  packet[9] = 17;
  packet[10] = packet[11] = 0;
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < headerLength; at += 2) {
    sum += static_cast<std::uint32_t>((packet[at] << 8U) | packet[at + 1]);
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  packet[10] = static_cast<std::uint8_t>((~sum >> 8U) & 0xFFU);
  packet[11] = static_cast<std::uint8_t>(~sum & 0xFFU);
  return packet;
}

TEST(InspectIPPacket, HeaderChecksumCoversEveryHeaderWord) {
  for (const std::size_t ihl : {std::size_t{5}, std::size_t{6}, std::size_t{15}}) {
    SCOPED_TRACE(ihl);
    const Bytes valid = packetWithHeaderWords(ihl);
    ASSERT_TRUE(inspectIPPacket(valid, 1500));
    // One bit off anywhere in the addresses or options, in either byte of a
    // word, fails the sum.
    for (std::size_t at = 12; at < ihl * 4; ++at) {
      Bytes altered = valid;
      altered[at] ^= (at % 2 == 0) ? 0x80U : 0x01U;
      auto result = inspectIPPacket(altered, 1500);
      ASSERT_FALSE(result) << "byte " << at;
      EXPECT_EQ(result.error().code(), Code::Denied);
    }
  }
}

}  // namespace
}  // namespace veraro
