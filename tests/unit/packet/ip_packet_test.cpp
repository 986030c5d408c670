/*
 * Tests inspectIPPacket, which accepts or refuses an IPv4 or IPv6 packet against an MTU and
 * reports its addresses, and localAdapterControlPacket, which flags traffic from or to
 * unspecified, link-local, multicast or broadcast addresses. PacketBuilder makes well-formed UDP
 * packets, and each case changes one field, so a refusal can be tied to that field. Every refusal
 * is expected to carry Code::Denied. The checksum test builds its headers by hand to reach sums
 * that carry.
 */
#include "packet/ip_packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ip/packets.hpp"
#include "support/packet_builder.hpp"

namespace veraro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::PacketBuilder;

// UDP 10.0.0.1 -> 10.0.0.2 and fd00::1 -> fd00::2, well formed.
PacketBuilder v4() {
  return PacketBuilder("10.0.0.1", "10.0.0.2");
}
PacketBuilder v6() {
  return PacketBuilder("fd00::1", "fd00::2");
}

// A UDP packet with an `ihl`-word header whose addresses and options are
// mostly 0xFF bytes, so that its 16-bit sum carries, and a valid checksum
// computed word by word.
Bytes packetWithHeaderWords(std::size_t ihl) {
  // ihl counts 32-bit words: ihl 15 gives a 60-byte header, and with the 8-byte UDP header a
  // 68-byte packet.
  const std::size_t headerLength = ihl * 4;
  Bytes packet(headerLength + 8, 0xFF);
  // Version 4 goes in the high nibble and the word count in the low one, so ihl 6 gives 0x46.
  packet[0] = static_cast<std::uint8_t>(0x40U | ihl);
  packet[1] = 0;
  packet[2] = 0;
  // The largest packet built here is 68 bytes, so the total length fits in the low byte and the
  // high byte stays 0.
  packet[3] = static_cast<std::uint8_t>(packet.size());
  // 0x40 sets only don't-fragment with a zero offset; the refusal cases show that more-fragments,
  // an offset or the reserved bit would be refused.
  packet[6] = 0x40;
  packet[7] = 0;
  // Protocol 17 is UDP; the TTL byte keeps its 0xFF fill, which is not 0.
  packet[9] = 17;
  // Set last, after every other header byte has its final value.
  testbed::setIPv4Checksum(packet);
  return packet;
}

TEST(InspectIPPacket, AcceptsWellFormedPacketsAndReportsTheirEnds) {
  // The second argument is the MTU: a 1280-byte packet passes and a 1281-byte one is refused.
  auto inspected4 = inspectIPPacket(v4().build(), 1280);
  ASSERT_TRUE(inspected4) << inspected4.error().text();
  EXPECT_EQ(inspected4->source.text(), "10.0.0.1");
  EXPECT_EQ(inspected4->destination.text(), "10.0.0.2");

  auto inspected6 = inspectIPPacket(v6().protocol(6).build(), 1280);
  ASSERT_TRUE(inspected6) << inspected6.error().text();
  EXPECT_EQ(inspected6->source.text(), "fd00::1");
  EXPECT_EQ(inspected6->destination.text(), "fd00::2");

  const struct {
    std::string name;
    Bytes packet;
  } accepted[] = {
      {"IPv4 at the MTU", v4().size(1280).build()},
      {"IPv4 without flags", v4().fragmentField(0).build()},
      {"IPv4 ICMP", v4().protocol(1).build()},
      {"IPv6 ICMPv6", v6().protocol(58).build()},
  };
  for (const auto& c : accepted) {
    EXPECT_TRUE(inspectIPPacket(c.packet, 1280)) << c.name;
  }
}

TEST(InspectIPPacket, RefusesMalformedOrUnsupportedPackets) {
  const struct {
    std::string name;
    Bytes packet;
  } cases[] = {
      {"shorter than 20", Bytes(19, 0x45)},
      {"MTU + 1", v4().size(1281).build()},
      {"version 5", v4().version(5).build()},
      {"IPv4 header length 16", v4().headerWords(4).size(28).build()},
      {"IPv4 header longer than packet", v4().headerWords(8).size(28).build()},
      {"IPv4 total length short", v4().lengthField(27).build()},
      {"IPv4 more fragments", v4().fragmentField(0x2000).build()},
      {"IPv4 fragment offset", v4().fragmentField(0x0001).build()},
      {"IPv4 reserved flag", v4().fragmentField(0x8000).build()},
      {"IPv4 TTL 0", v4().ttl(0).build()},
      {"IPv4 protocol 47", v4().protocol(47).build()},
      {"IPv4 checksum", v4().corruptChecksum().build()},
      {"IPv6 shorter than its header", v6().size(28).build()},
      {"IPv6 payload length", v6().lengthField(9).build()},
      {"IPv6 hop limit 0", v6().ttl(0).build()},
      {"IPv6 hop-by-hop header", v6().protocol(0).build()},
      {"IPv6 mapped source", PacketBuilder("::ffff:0.0.0.0", "fd00::2").build()},
      {"IPv6 mapped destination", PacketBuilder("fd00::1", "::ffff:0.0.0.0").build()},
  };
  for (const auto& c : cases) {
    auto result = inspectIPPacket(c.packet, 1280);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), Code::Denied) << c.name;
  }
}

TEST(InspectIPPacket, HeaderChecksumCoversEveryHeaderWord) {
  // 5 words is a header with no options, 6 has one option word, and 15 is the largest four-bit
  // header length.
  for (const std::size_t ihl : {std::size_t{5}, std::size_t{6}, std::size_t{15}}) {
    SCOPED_TRACE(ihl);
    const Bytes valid = packetWithHeaderWords(ihl);
    ASSERT_TRUE(inspectIPPacket(valid, 1500));
    // One bit off anywhere in the addresses or options, in either byte of a
    // word, fails the sum.
    for (std::size_t at = 12; at < ihl * 4; ++at) {
      Bytes altered = valid;
      // Even offsets get their top bit flipped and odd offsets their bottom bit, so both bytes of
      // each 16-bit word are tested.
      altered[at] ^= (at % 2 == 0) ? 0x80U : 0x01U;
      auto result = inspectIPPacket(altered, 1500);
      ASSERT_FALSE(result) << "byte " << at;
      EXPECT_EQ(result.error().code(), Code::Denied);
    }
  }
}

TEST(LocalAdapterControlPacket, RecognisesLocalTrafficOnly) {
  const struct {
    std::string name;
    Bytes packet;
    bool control;
  } cases[] = {
      {"ordinary IPv4", v4().build(), false},
      {"ordinary IPv6", v6().build(), false},
      {"too short", Bytes(19, 0x45), false},
      {"IPv4 unspecified source", PacketBuilder("0.0.0.0", "10.0.0.2").build(), true},
      {"IPv4 link-local source", PacketBuilder("169.254.0.1", "10.0.0.2").build(), true},
      {"IPv4 link-local destination", PacketBuilder("10.0.0.1", "169.254.0.2").build(), true},
      {"IPv4 multicast", PacketBuilder("10.0.0.1", "224.0.0.251").build(), true},
      {"IPv4 broadcast", PacketBuilder("10.0.0.1", "255.255.255.255").build(), true},
      {"IPv4 multicast with wrong total length",
       PacketBuilder("10.0.0.1", "224.0.0.2").lengthField(40).build(), false},
      {"IPv6 unspecified source", PacketBuilder("::", "fd00::2").build(), true},
      {"IPv6 link-local source", PacketBuilder("fe80::1", "fd00::2").build(), true},
      {"IPv6 link-local destination", PacketBuilder("fd00::1", "febf::2").build(), true},
      {"IPv6 site-local destination is not link-local", PacketBuilder("fd00::1", "fec0::2").build(),
       false},
      {"IPv6 multicast", PacketBuilder("fd00::1", "ff02::2").build(), true},
      {"IPv6 multicast with wrong length",
       PacketBuilder("fd00::1", "ff00::2").lengthField(7).build(), false},
      {"version 5", PacketBuilder("10.0.0.1", "224.0.0.2").version(5).build(), false},
  };
  for (const auto& c : cases) {
    // The multicast packets with a wrong length and the version 5 packet are not flagged, so the
    // packet's structure is checked before its addresses. febf::2 is still link-local and fec0::2
    // is not, which tests the edge of fe80::/10.
    EXPECT_EQ(localAdapterControlPacket(c.packet), c.control) << c.name;
  }
}

}  // namespace
}  // namespace veraro
