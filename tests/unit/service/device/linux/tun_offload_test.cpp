/*
 * Tests TunSegmenter, which takes one read from a TUN queue carrying a virtio-net header and turns
 * it into ordinary packets: it completes a checksum the kernel left partial and cuts a large TCP
 * segment into segments of the header's size. Test reads are built by offloadRead from packets
 * made with the tcp_segments helpers. largeSegment leaves the checksum in the partial form a
 * sender with offload produces. load takes a read and rejects bad headers; next copies out one
 * packet per call and returns 0 when none remain, which drain uses to collect them all.
 */
#include "service/device/linux/tun_offload.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "service/device/packet_device.hpp"
#include "support/tcp_segments.hpp"

namespace veraro {
namespace {

using namespace testing;

constexpr std::uint8_t kNeedsChecksum = 1;
constexpr std::uint8_t kTCPv4 = 1;
constexpr std::uint8_t kTCPv6 = 4;
constexpr std::uint8_t kUDPL4 = 5;

// A read as the kernel hands it over: the virtio-net header, then the
// packet.
SegmentBytes offloadRead(std::uint8_t flags, std::uint8_t kind, std::uint16_t segment_size,
                         std::uint16_t start, std::uint16_t offset, const SegmentBytes& packet) {
  // The 10-byte header: flags, offload kind, two zero bytes, then segment size, checksum start and
  // checksum offset, each 16 bits little-endian.
  SegmentBytes read{flags,
                    kind,
                    0,
                    0,
                    static_cast<std::uint8_t>(segment_size & 0xFFU),
                    static_cast<std::uint8_t>(segment_size >> 8U),
                    static_cast<std::uint8_t>(start & 0xFFU),
                    static_cast<std::uint8_t>(start >> 8U),
                    static_cast<std::uint8_t>(offset & 0xFFU),
                    static_cast<std::uint8_t>(offset >> 8U)};
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

// A large TCP segment as a sender with segmentation offload leaves it: the
// checksum field holds only the pseudo-header sum.
SegmentBytes largeSegment(const TcpShape& shape, const SegmentBytes& payload) {
  SegmentBytes packet = tcpSegment(shape, payload);
  const std::size_t ip = ipHeaderSize(packet);
  // Offset 16 within the TCP header is its checksum field; it gets the folded pseudo-header sum
  // alone, not the full checksum.
  putBE16At(packet, ip + 16, foldSum(pseudoSum(packet)));
  return packet;
}

std::vector<SegmentBytes> drain(TunSegmenter& segmenter) {
  std::vector<SegmentBytes> packets;
  SegmentBytes buffer(kDeviceMTU);
  for (;;) {
    auto got = segmenter.next(buffer);
    EXPECT_TRUE(got) << got.error().text();
    // Stops on an error too, so a failing next cannot loop forever; the EXPECT above records it.
    if (!got || *got == 0) {
      return packets;
    }
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

TEST(TunSegmenter, CutsALargeTCPSegmentIntoValidPacketsOfTheSegmentSize) {
  for (const IPVersion version : {IPVersion::V4, IPVersion::V6}) {
    SCOPED_TRACE(version == IPVersion::V4 ? "IPv4" : "IPv6");
    const SegmentBytes payload = payloadBytes(10000);
    const TcpShape shape{.version = version,
                         .sequence = 0xFFFFF000,  // wraps on the way
                         .flags = kTcpAck | kTcpPush | kTcpFin | kTcpCwr,
                         .id = 0xFFFE};
    const SegmentBytes packet = largeSegment(shape, payload);
    const std::size_t ip = ipHeaderSize(packet);
    SegmentBytes read = offloadRead(kNeedsChecksum, version == IPVersion::V4 ? kTCPv4 : kTCPv6,
                                    1360, static_cast<std::uint16_t>(ip), 16, packet);
    TunSegmenter segmenter;
    ASSERT_TRUE(segmenter.load(read));
    const auto packets = drain(segmenter);
    // 10000 bytes at 1360 per segment: seven full ones make 9520, and the last carries 480.
    ASSERT_EQ(packets.size(), 8U);  // 7 × 1360 + 480
    EXPECT_FALSE(segmenter.pending());

    SegmentBytes joined;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      const SegmentBytes& segment = packets[i];
      const bool last = i + 1 == packets.size();
      // Each segment is the IP header, a 32-byte TCP header and its share of payload.
      ASSERT_EQ(segment.size(), ip + 32 + (last ? 480 : 1360));
      if (version == IPVersion::V4) {
        // IPv4 total length covers the whole packet and the ID counts up from 0xFFFE, wrapping to
        // 0 at the third segment; IPv6 payload length leaves out the 40-byte header.
        EXPECT_EQ(be16At(segment, 2), segment.size());
        EXPECT_EQ(be16At(segment, 4), static_cast<std::uint16_t>(0xFFFE + i));
        EXPECT_TRUE(ipv4HeaderValid(segment));
      } else {
        EXPECT_EQ(be16At(segment, 4), segment.size() - 40);
      }
      EXPECT_EQ(be32At(segment, ip + 4), static_cast<std::uint32_t>(0xFFFFF000 + i * 1360));
      const std::uint8_t flags = segment[ip + 13];
      // PSH and FIN belong only to the last segment and CWR only to the first; ACK is on every
      // one.
      EXPECT_EQ((flags & (kTcpPush | kTcpFin)) != 0, last);
      EXPECT_EQ((flags & kTcpCwr) != 0, i == 0);
      EXPECT_TRUE(flags & kTcpAck);
      EXPECT_TRUE(tcpChecksumValid(segment));
      joined.insert(joined.end(), segment.begin() + static_cast<std::ptrdiff_t>(ip + 32),
                    segment.end());
    }
    // Joined payloads must give back the original bytes, so nothing was lost, repeated or
    // reordered.
    EXPECT_EQ(joined, payload);
  }
}

TEST(TunSegmenter, CompletesALeftChecksumAndPassesWholePacketsAsTheyAre) {
  // A TCP packet whose checksum the kernel left to the reader.
  const SegmentBytes whole = tcpSegment({}, payloadBytes(300));
  SegmentBytes partial = largeSegment({}, payloadBytes(300));
  // Kind 0 means no segmentation, so the flag alone asks for the checksum at 20 + 16 to be
  // completed, giving the same bytes as a packet built whole.
  SegmentBytes read = offloadRead(kNeedsChecksum, 0, 0, 20, 16, partial);
  TunSegmenter segmenter;
  ASSERT_TRUE(segmenter.load(read));
  EXPECT_EQ(drain(segmenter), std::vector<SegmentBytes>{whole});

  // A UDP datagram whose checksum comes to 0 is sent as 0xFFFF.
  for (std::uint16_t tweak = 0; tweak < 0xFFFF; ++tweak) {
    SegmentBytes udp{0x45, 0,  0, 30, 0, 0, 0x40, 0, 64, 17, 0,  0, 10, 0, 0,
                     1,    10, 0, 0,  2, 0, 9,    0, 9,  0,  10, 0, 0,  0, 0};
    putBE16At(udp, 28, tweak);
    // The UDP pseudo-header: protocol 17, UDP length 10 and the two addresses at bytes 12 to 19.
    const std::uint32_t pseudo = 17 + 10 + wordSum(std::span(udp).subspan(12, 8));
    putBE16At(udp, 26, foldSum(pseudo));
    // A folded sum of 0xFFFF over the UDP part means the complement, the checksum, is 0.
    if (foldSum(wordSum(std::span(udp).subspan(20))) != 0xFFFF) {
      continue;
    }
    // Offset 6 within the UDP header is its checksum field.
    read = offloadRead(kNeedsChecksum, 0, 0, 20, 6, udp);
    ASSERT_TRUE(segmenter.load(read));
    const auto packets = drain(segmenter);
    ASSERT_EQ(packets.size(), 1U);
    EXPECT_EQ(be16At(packets[0], 26), 0xFFFF);
    break;
  }

  // Without the flag nothing is touched.
  read = offloadRead(0, 0, 0, 0, 0, partial);
  ASSERT_TRUE(segmenter.load(read));
  EXPECT_EQ(drain(segmenter), std::vector<SegmentBytes>{partial});
}

TEST(TunSegmenter, ChecksumsHoldForEveryLengthOfTailAndSegment) {
  // Odd lengths and every remainder of the word sums' 8-byte steps.
  for (const std::size_t length : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 15U, 301U, 1001U}) {
    SCOPED_TRACE("payload " + std::to_string(length));
    SegmentBytes read =
        offloadRead(kNeedsChecksum, 0, 0, 20, 16, largeSegment({}, payloadBytes(length)));
    TunSegmenter segmenter;
    ASSERT_TRUE(segmenter.load(read));
    EXPECT_EQ(drain(segmenter), std::vector<SegmentBytes>{tcpSegment({}, payloadBytes(length))});
  }
  for (const std::uint16_t segment_size :
       {std::uint16_t{1}, std::uint16_t{7}, std::uint16_t{1361}}) {
    SCOPED_TRACE("segment size " + std::to_string(segment_size));
    const SegmentBytes packet = largeSegment({}, payloadBytes(3001));
    SegmentBytes read = offloadRead(kNeedsChecksum, kTCPv4, segment_size, 20, 16, packet);
    TunSegmenter segmenter;
    ASSERT_TRUE(segmenter.load(read));
    for (const SegmentBytes& segment : drain(segmenter)) {
      ASSERT_TRUE(ipv4HeaderValid(segment));
      ASSERT_TRUE(tcpChecksumValid(segment));
    }
  }
}

TEST(TunSegmenter, RefusesWhatWasNotOfferedOrDoesNotFit) {
  const SegmentBytes v4 = largeSegment({}, payloadBytes(3000));
  const SegmentBytes v6 = largeSegment({.version = IPVersion::V6}, payloadBytes(3000));
  const SegmentBytes bare = largeSegment({}, {});
  struct Case {
    const char* name;
    SegmentBytes read;
  };
  const std::vector<Case> cases{
      {"only a header", SegmentBytes(kVirtioHeaderSize)},
      {"UDP segmentation", offloadRead(kNeedsChecksum, kUDPL4, 1400, 20, 6, v4)},
      {"IPv4 segmentation of IPv6", offloadRead(kNeedsChecksum, kTCPv4, 1400, 40, 16, v6)},
      {"IPv6 segmentation of IPv4", offloadRead(kNeedsChecksum, kTCPv6, 1400, 20, 16, v4)},
      {"segmentation without checksum", offloadRead(0, kTCPv4, 1400, 20, 16, v4)},
      {"checksum not TCP's", offloadRead(kNeedsChecksum, kTCPv4, 1400, 20, 6, v4)},
      {"transport inside the IP header", offloadRead(kNeedsChecksum, kTCPv4, 1400, 16, 16, v4)},
      {"segment size 0", offloadRead(kNeedsChecksum, kTCPv4, 0, 20, 16, v4)},
      {"no payload", offloadRead(kNeedsChecksum, kTCPv4, 1400, 20, 16, bare)},
      {"checksum past the end", offloadRead(kNeedsChecksum, 0, 0, 3040, 16, v4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentBytes read = c.read;
    TunSegmenter segmenter;
    const Status loaded = segmenter.load(read);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), Code::Denied);
    // A refused read leaves nothing pending.
    EXPECT_FALSE(segmenter.pending());
  }

  // A segment larger than the reader's buffer drops the rest of the read.
  SegmentBytes read = offloadRead(kNeedsChecksum, kTCPv4, 2000, 20, 16, v4);
  TunSegmenter segmenter;
  ASSERT_TRUE(segmenter.load(read));
  SegmentBytes buffer(kDeviceMTU);
  const auto taken = segmenter.next(buffer);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code(), Code::Denied);
  EXPECT_FALSE(segmenter.pending());
}

}  // namespace
}  // namespace veraro
