/*
 * Groups client packets into writes for a TUN interface that carries virtio-net headers. coalesce
 * walks the packets in order, tcpSegment accepts only plain IPv4/IPv6 TCP data segments, and
 * sameHeaders plus sequence and size checks decide how far a run reaches. A run of two or more
 * becomes one write: an offload header, a rewritten copy of the first packet's headers kept in
 * joined_, and each segment's payload, still pointing into the caller's packets. Any other packet
 * becomes a write with kPlainHeader and the packet unchanged. writes_ and joined_ are rebuilt on
 * every call.
 */
#include "gateway/tcp_coalescer.hpp"

#include <algorithm>
#include <optional>

namespace veraro::testbed {
namespace {

constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kFlagPush = 0x08;
constexpr std::uint8_t kFlagAck = 0x10;
constexpr std::size_t kLargestJoined = 65535;  // the IPv4 total and IPv6 payload length fields

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Reads big-endian (network order) values; callers keep `at` and the byte after it inside the
  // span.
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24U) | (std::uint32_t{bytes[at + 1]} << 16U) |
         (std::uint32_t{bytes[at + 2]} << 8U) | bytes[at + 3];
}

void putBE16(std::span<std::uint8_t> bytes, std::size_t at, std::size_t value) {
  bytes[at] = static_cast<std::uint8_t>((value >> 8U) & 0xFFU);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// Sums 16-bit big-endian words. An odd last byte would be skipped, but callers pass 20, 8 or 32
// bytes.
std::uint32_t sumWords(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    sum += be16(bytes, at);
  }
  return sum;
}

// Ones'-complement carry folding: 0x1FFFF becomes 0x10000 and then 0x0001.
std::uint16_t fold(std::uint32_t sum) {
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return static_cast<std::uint16_t>(sum);
}

// A TCP segment with a payload and no flag but ACK and PSH, in an IPv4
// packet without options or fragmentation, or an IPv6 packet without
// extension headers.
struct Segment {
  bool v6 = false;
  std::size_t ip_header = 0;
  std::size_t tcp_header = 0;
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  bool push = false;
};

std::optional<Segment> tcpSegment(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20) {
    return std::nullopt;
  }
  Segment segment;
  const unsigned version = packet[0] >> 4U;
  if (version == 4) {
    // The 0x3FFF mask covers the more-fragments bit and the fragment offset but not
    // don't-fragment, so any fragment is refused while DF packets pass.
    const bool fragment = (be16(packet, 6) & 0x3FFFU) != 0;
    // 0x45 means version 4 with a 20-byte header, that is, no options. The total length must match
    // the packet size exactly.
    if (packet[0] != 0x45 || be16(packet, 2) != packet.size() || packet[9] != kProtocolTCP ||
        fragment) {
      return std::nullopt;
    }
    segment.ip_header = 20;
  } else if (version == 6) {
    // The payload length must account for every byte after the 40-byte header, and TCP must be the
    // next header, which refuses extension headers.
    if (packet.size() < 40 || std::size_t{be16(packet, 4)} + 40 != packet.size() ||
        packet[6] != kProtocolTCP) {
      return std::nullopt;
    }
    segment.v6 = true;
    segment.ip_header = 40;
  } else {
    return std::nullopt;
  }
  const auto tcp = packet.subspan(segment.ip_header);
  if (tcp.size() < 20) {
    return std::nullopt;
  }
  // The data offset counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
  segment.tcp_header = static_cast<std::size_t>(tcp[12] >> 4U) * 4;
  const std::uint8_t flags = tcp[13];
  // A header filling the whole segment means no payload, so pure ACKs are refused. Any flag in
  // this byte besides ACK and PSH also refuses the segment.
  if (segment.tcp_header < 20 || segment.tcp_header >= tcp.size() ||
      (flags & ~kFlagPush) != kFlagAck) {
    return std::nullopt;
  }
  segment.payload = tcp.size() - segment.tcp_header;
  segment.sequence = be32(tcp, 4);
  segment.push = (flags & kFlagPush) != 0;
  return segment;
}

bool rangesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
                 std::size_t to) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                    a.begin() + static_cast<std::ptrdiff_t>(to),
                    b.begin() + static_cast<std::ptrdiff_t>(from));
}

// True when `next` continues `first`'s flow with the same headers, apart
// from the fields that differ segment by segment (lengths, identification,
// checksums, sequence number, window, PSH).
bool sameHeaders(std::span<const std::uint8_t> first, const Segment& a,
                 std::span<const std::uint8_t> next, const Segment& b) {
  if (a.v6 != b.v6 || a.tcp_header != b.tcp_header) {
    return false;
  }
  // IPv6 skips only the payload length (bytes 4-5). IPv4 skips the total length and identification
  // (bytes 2-5) and the header checksum (bytes 10-11).
  const bool ip = a.v6 ? rangesEqual(first, next, 0, 4) && rangesEqual(first, next, 6, 40)
                       : rangesEqual(first, next, 0, 2) && rangesEqual(first, next, 6, 10) &&
                             rangesEqual(first, next, 12, 20);
  const auto tcp_a = first.subspan(a.ip_header);
  const auto tcp_b = next.subspan(b.ip_header);
  // In TCP the sequence number (4-7), flags (13), window (14-15) and checksum (16-17) may differ.
  // Ports, acknowledgement number, data offset, urgent pointer and options must match.
  return ip && rangesEqual(tcp_a, tcp_b, 0, 4) && rangesEqual(tcp_a, tcp_b, 8, 13) &&
         rangesEqual(tcp_a, tcp_b, 18, a.tcp_header);
}

}  // namespace

std::array<std::uint8_t, kOffloadHeaderSize> OffloadHeader::bytes() const {
  std::array<std::uint8_t, kOffloadHeaderSize> out{};
  out[0] = flags;
  out[1] = gso_type;
  const std::array<std::uint16_t, 4> fields{header_length, segment_size, checksum_start,
                                            checksum_offset};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Little-endian, as the header's host byte order: a segment_size of 1448 (0x05A8) is written
    // as A8 then 05.
    out[2 + 2 * i] = static_cast<std::uint8_t>(fields[i] & 0xFFU);
    out[3 + 2 * i] = static_cast<std::uint8_t>(fields[i] >> 8U);
  }
  return out;
}

OffloadHeader OffloadHeader::parse(std::span<const std::uint8_t, kOffloadHeaderSize> bytes) {
  const auto le16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8U));
  };
  OffloadHeader header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  header.header_length = le16(2);
  header.segment_size = le16(4);
  header.checksum_start = le16(6);
  header.checksum_offset = le16(8);
  return header;
}

void TCPCoalescer::addPlain(std::span<const std::uint8_t> packet) {
  // A plain write is the no-offload header plus a view of the caller's packet, not a copy of it.
  writes_.push_back(OffloadWrite{kPlainHeader, packet});
}

const std::vector<OffloadWrite>& TCPCoalescer::coalesce(
    std::span<const std::span<const std::uint8_t>> packets) {
  writes_.clear();
  joined_.clear();
  // Each run takes at least two packets, so fewer Joined entries than packets are added and
  // emplace_back does not reallocate.
  joined_.reserve(packets.size());  // the writes point into it: no reallocation
  for (std::size_t first = 0; first < packets.size();) {
    const auto head = packets[first];
    const auto segment = tcpSegment(head);
    if (!segment) {
      addPlain(head);
      ++first;
      continue;
    }
    // A run ends after a short segment or one with PSH, as the receiver's
    // own coalescing would end it.
    std::size_t end = first + 1;
    std::size_t total = head.size();
    // Unsigned arithmetic wraps like TCP sequence numbers, so a run may cross 2^32.
    std::uint32_t expected = segment->sequence + static_cast<std::uint32_t>(segment->payload);
    bool push = segment->push;
    // A first segment with PSH closes the run at once and goes out alone.
    bool open = !push;
    while (open && end < packets.size() && end - first < kMostJoinedSegments) {
      const auto next = tcpSegment(packets[end]);
      if (!next || !sameHeaders(head, *segment, packets[end], *next) ||
          next->sequence != expected || next->payload > segment->payload ||
          total + next->payload - (segment->v6 ? 40 : 0) > kLargestJoined) {
        break;
      }
      total += next->payload;
      expected += static_cast<std::uint32_t>(next->payload);
      push = next->push;
      // Only full-size segments without PSH leave room for more; a short one is the last of its
      // run.
      open = !push && next->payload == segment->payload;
      ++end;
    }
    if (end == first + 1) {
      addPlain(head);
      ++first;
      continue;
    }

    // At most 40 + 60 = 100 bytes, within the 120-byte headers array.
    const std::size_t headers = segment->ip_header + segment->tcp_header;
    Joined& joined = joined_.emplace_back();
    const auto bytes = std::span<std::uint8_t>(joined.headers).first(headers);
    std::copy_n(head.begin(), headers, bytes.begin());
    const std::size_t tcp_length = total - segment->ip_header;
    // The pseudo-header sum is the protocol, the TCP length (header plus every payload) and both
    // addresses: IPv6 bytes 8-39 or IPv4 bytes 12-19.
    std::uint32_t pseudo = kProtocolTCP + static_cast<std::uint32_t>(tcp_length);
    if (segment->v6) {
      putBE16(bytes, 4, tcp_length);
      pseudo += sumWords(bytes.subspan(8, 32));
    } else {
      putBE16(bytes, 2, total);
      // The checksum field is zeroed before the header is summed, then replaced with the
      // complement of the folded sum. The first packet's identification is kept.
      putBE16(bytes, 10, 0);
      putBE16(bytes, 10, static_cast<std::uint16_t>(~fold(sumWords(bytes.first(20)))));
      pseudo += sumWords(bytes.subspan(12, 8));
    }
    const auto tcp = bytes.subspan(segment->ip_header);
    if (push) {
      // The copied header came from a segment without PSH, so a PSH on the run's last segment is
      // added here.
      tcp[13] |= kFlagPush;
    }
    // The kernel completes each segment's checksum from the pseudo-header
    // sum left in the field.
    putBE16(tcp, 16, fold(pseudo));

    OffloadHeader offload;
    offload.flags = OffloadHeader::kNeedsChecksum;
    offload.gso_type = segment->v6 ? OffloadHeader::kTCPv6 : OffloadHeader::kTCPv4;
    offload.header_length = static_cast<std::uint16_t>(headers);
    offload.segment_size = static_cast<std::uint16_t>(segment->payload);
    offload.checksum_start = static_cast<std::uint16_t>(segment->ip_header);
    // The TCP checksum sits 16 bytes into the TCP header, which starts right after the IP header.
    offload.checksum_offset = 16;
    joined.offload = offload.bytes();

    OffloadWrite& write = writes_.emplace_back();
    // Two pieces hold the offload header and the rewritten headers, then one payload follows per
    // segment. subspan(headers) fits each segment because sameHeaders required equal header
    // lengths.
    write.reserve(2 + end - first);
    write.emplace_back(joined.offload);
    write.emplace_back(bytes);
    for (std::size_t at = first; at < end; ++at) {
      write.push_back(packets[at].subspan(headers));
    }
    first = end;
  }
  return writes_;
}

}  // namespace veraro::testbed
