/*
 * Tests TCPCoalescer on packets built by the shared TCP segment helpers. Each run goes through
 * coalesce, and each resulting OffloadWrite is flattened into one buffer whose leading offload
 * header is parsed. The first test feeds those buffers to TunSegmenter and expects the original
 * packets back. The second test works out from each header how many segments a write carries, and
 * checks where runs are cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/tcp_coalescer.hpp"
#include "service/device/linux/tun_offload.hpp"
#include "service/device/packet_device.hpp"
#include "support/tcp_segments.hpp"

namespace veraro::testbed {
namespace {

using namespace veraro::testing;

// A flow's next segments: each `sizes` entry is one segment's payload.
std::vector<SegmentBytes> flow(std::vector<std::size_t> sizes, TcpShape shape = {}) {
  std::vector<SegmentBytes> packets;
  // Each segment starts where the previous payload ended and takes the next id; from sequence s,
  // sizes {1000, 600} give sequences s and s+1000.
  for (const std::size_t size : sizes) {
    // The segment's id is also the payload seed, so segments in a flow get distinct payloads.
    packets.push_back(tcpSegment(shape, payloadBytes(size, static_cast<std::uint8_t>(shape.id))));
    shape.sequence += static_cast<std::uint32_t>(size);
    ++shape.id;
  }
  return packets;
}

std::vector<SegmentBytes> coalesced(const std::vector<SegmentBytes>& packets) {
  // The spans only view `packets`, which has to outlive the coalesce call.
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  TCPCoalescer coalescer;
  std::vector<SegmentBytes> writes;
  for (const OffloadWrite& write : coalescer.coalesce(spans)) {
    SegmentBytes& bytes = writes.emplace_back();
    // A write may be made of several pieces; they are joined in order into one buffer.
    for (const auto piece : write) {
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
  }
  return writes;
}

OffloadHeader headerOf(const SegmentBytes& write) {
  return OffloadHeader::parse(std::span(write).first<kOffloadHeaderSize>());
}

// What the kernel would make of the writes again: the segments it cuts.
std::vector<SegmentBytes> segmented(std::vector<SegmentBytes> writes) {
  std::vector<SegmentBytes> packets;
  // One MTU-sized buffer is reused; each next() call fills it with one segment and returns its
  // length, and 0 means the write is used up.
  SegmentBytes buffer(kDeviceMTU);
  for (SegmentBytes& write : writes) {
    // Each write gets a fresh segmenter, so no state carries from one write into the next.
    TunSegmenter segmenter;
    EXPECT_TRUE(segmenter.load(write));
    for (;;) {
      const auto got = segmenter.next(buffer);
      EXPECT_TRUE(got);
      if (!got || *got == 0) {
        break;
      }
      packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }
  return packets;
}

TEST(TCPCoalescer, JoinsARunOfOneFlowIntoOneWriteThatSplitsBackIntoTheSamePackets) {
  for (const IPVersion version : {IPVersion::V4, IPVersion::V6}) {
    SCOPED_TRACE(version == IPVersion::V4 ? "IPv4" : "IPv6");
    auto packets = flow({1348, 1348, 1348, 1348, 700}, {.version = version});
    // The last segment follows four 1348-byte payloads from 1000 and adds PSH, so the run ends on
    // it while it still joins the write.
    packets.back() = tcpSegment(
        {.version = version, .sequence = 1000 + 4 * 1348, .flags = kTcpAck | kTcpPush, .id = 11},
        payloadBytes(700, 11));
    const auto writes = coalesced(packets);
    ASSERT_EQ(writes.size(), 1U);
    const OffloadHeader header = headerOf(writes[0]);
    // The IP header is 20 bytes for IPv4 or 40 for IPv6; header_length adds a 32-byte TCP header,
    // and checksum_offset 16 is counted from the start of that TCP header.
    const std::size_t ip = version == IPVersion::V4 ? 20 : 40;
    EXPECT_EQ(header.flags, OffloadHeader::kNeedsChecksum);
    EXPECT_EQ(header.gso_type,
              version == IPVersion::V4 ? OffloadHeader::kTCPv4 : OffloadHeader::kTCPv6);
    EXPECT_EQ(header.header_length, ip + 32);
    EXPECT_EQ(header.segment_size, 1348);
    EXPECT_EQ(header.checksum_start, ip);
    EXPECT_EQ(header.checksum_offset, 16);
    // For IPv4 this is the header size plus 20 + 32 + 5392 + 700 bytes: one copy of the headers
    // followed by every payload.
    EXPECT_EQ(writes[0].size(), kOffloadHeaderSize + ip + 32 + 4 * 1348 + 700);
    EXPECT_EQ(segmented(writes), packets);
  }
}

TEST(TCPCoalescer, EndsARunWhereTheReceiverWould) {
  const TcpShape base;
  auto with = [&](std::vector<std::size_t> sizes, std::size_t index, auto change) {
    // Rebuilds packet `index` from its own sequence (bytes 24–27) and id (bytes 4–5) after
    // `change`; subtracting 52 assumes the default IPv4 shape's 20 + 32 header bytes.
    auto packets = flow(std::move(sizes));
    TcpShape shape = base;
    shape.sequence = be32At(packets[index], 24);
    shape.id = be16At(packets[index], 4);
    change(shape);
    packets[index] = tcpSegment(shape, payloadBytes(packets[index].size() - 52, 0));
    return packets;
  };
  struct Case {
    const char* name;
    std::vector<SegmentBytes> packets;
    std::vector<std::size_t> runs;  // segments per write
  };
  std::vector<Case> cases{
      {"a gap in the sequence",
       with({1000, 1000, 1000}, 2, [](TcpShape& s) { s.sequence += 1; }),
       {2, 1}},
      {"another flow",
       with({1000, 1000, 1000}, 1, [](TcpShape& s) { s.source_port = 1; }),
       {1, 1, 1}},
      {"another acknowledgement", with({1000, 1000}, 1, [](TcpShape& s) { s.ack = 9; }), {1, 1}},
      {"a SYN", with({1000, 1000}, 1, [](TcpShape& s) { s.flags |= kTcpSyn; }), {1, 1}},
      {"a FIN", with({1000, 1000, 1000}, 1, [](TcpShape& s) { s.flags |= kTcpFin; }), {1, 1, 1}},
      {"PSH on the first",
       with({1000, 1000, 1000}, 0, [](TcpShape& s) { s.flags |= kTcpPush; }),
       {1, 2}},
      {"a short segment", flow({1000, 600, 1000, 1000}), {2, 2}},
      {"a longer segment", flow({600, 1000}), {1, 1}},
      {"no payload", flow({0, 1000, 1000}), {1, 2}},
      {"64 KiB at most", flow(std::vector<std::size_t>(50, 1400)), {46, 4}},
      {"48 segments at most", flow(std::vector<std::size_t>(50, 100)), {48, 2}},
  };
  // A UDP packet between two segments of a flow.
  auto split = flow({1000, 1000});
  split.insert(split.begin() + 1,
               SegmentBytes{0x45, 0, 0,  28, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 0,
                            0,    1, 10, 0,  0, 2, 0,    9, 0,  9,  0, 8, 0,  0});
  cases.push_back({"a datagram between", split, {1, 1, 1}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writes = coalesced(c.packets);
    std::vector<std::size_t> runs;
    for (const SegmentBytes& write : writes) {
      const OffloadHeader header = headerOf(write);
      const std::size_t packet = write.size() - kOffloadHeaderSize;
      // The rebuilt packet has to fit the 16-bit IP length field.
      EXPECT_LE(packet, 65535U);
      // A write without GSO is one packet; otherwise the count is the payload divided by
      // segment_size, rounded up. For 46 × 1400 that gives 64400/1400 = 46, and a 47th segment
      // would push the packet to 65852 + 52 bytes.
      runs.push_back(header.gso_type == OffloadHeader::kNone
                         ? 1
                         : (packet - header.header_length + header.segment_size - 1) /
                               header.segment_size);
    }
    EXPECT_EQ(runs, c.runs);
  }
}

}  // namespace
}  // namespace veraro::testbed
