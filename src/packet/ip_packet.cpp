/*
 * Vets raw IP packets and picks out the adapter's own local traffic, keeping no state between
 * calls. inspectIPPacket checks the length against the mtu first, then the version's header fields
 * in a fixed order, and only then copies the two addresses out through endsAt; each refusal is
 * built by the cold refused helpers as Code::Denied. localAdapterControlPacket reads address bytes
 * only after the length fields match the span, and answers false for anything it cannot read.
 */
#include "packet/ip_packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace veraro {
namespace {

// Big-endian 16-bit read; callers have already checked that at + 1 is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

// Refusals are rare: their text is built away from the checks, which every
// packet passes twice.
[[gnu::cold, gnu::noinline]] std::unexpected<Error> refused(std::string_view detail) {
  return fail(Code::Denied, "IP packet refused: " + std::string(detail));
}

[[gnu::cold, gnu::noinline]] std::unexpected<Error> refused(std::string_view detail,
                                                            std::size_t value) {
  return fail(Code::Denied,
              "IP packet refused: " + std::string(detail) + " " + std::to_string(value));
}

// The packet's ends, written straight into the result.
Result<IPPacketEnds> endsAt(std::span<const std::uint8_t> packet, std::size_t source,
                            std::size_t destination, net::IPAddress::Family family) {
  const std::size_t length = family == net::IPAddress::Family::V4 ? 4 : 16;
  // Callers have checked that the packet reaches both offsets plus `length`.
  Result<IPPacketEnds> ends(std::in_place);
  ends->source.family = family;
  ends->destination.family = family;
  std::memcpy(ends->source.bytes.data(), packet.data() + source, length);
  std::memcpy(ends->destination.bytes.data(), packet.data() + destination, length);
  return ends;
}

// The ones' complement sum of the header's 16-bit words, carries folded back
// in, must be 0xFFFF. The header is a whole number of 32-bit words, so they
// are added as such, in the machine's byte order: the folded sum is then the
// big-endian one with its bytes swapped, and 0xFFFF reads the same both ways.
bool headerChecksumValid(std::span<const std::uint8_t> header) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at + 4 <= header.size(); at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, header.data() + at, sizeof word);
    sum += word;
  }
  // Folds carries back in: a sum of 0x1FFFE becomes 0xFFFE + 0x1 = 0xFFFF, a valid header.
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return sum == 0xFFFFU;
}

// ::ffff:0:0/96
bool v4MappedAt(std::span<const std::uint8_t> packet, std::size_t at) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(packet.data() + at, kPrefix.data(), kPrefix.size()) == 0;
}

bool zeroAt(std::span<const std::uint8_t> packet, std::size_t at, std::size_t length) {
  return std::all_of(packet.begin() + static_cast<std::ptrdiff_t>(at),
                     packet.begin() + static_cast<std::ptrdiff_t>(at + length),
                     [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

Result<IPPacketEnds> inspectIPPacket(std::span<const std::uint8_t> packet, std::size_t mtu) {
  // Checked before packet[0] is read, so an empty span is refused here; 20 is the smallest IPv4
  // header.
  if (packet.size() < kMinIPPacket || packet.size() > mtu) {
    return refused("length", packet.size());
  }
  const unsigned version = packet[0] >> 4U;
  if (version == 4) {
    // The low nibble counts 32-bit words: 5 gives 20 bytes, and the largest, 15, gives 60.
    const std::size_t headerLength = (packet[0] & 0x0FU) * std::size_t{4};
    if (headerLength < kMinIPPacket || headerLength > packet.size()) {
      return refused("IPv4 header length");
    }
    // The total length must equal the span, so trailing bytes or a cut-off packet are refused.
    if (be16(packet, 2) != packet.size()) {
      return refused("IPv4 total length");
    }
    // 0xBFFF covers the flags and fragment offset except don't-fragment (0x4000): DF may be set,
    // but more-fragments, the reserved bit or any offset refuses the packet.
    if ((be16(packet, 6) & 0xBFFFU) != 0) {
      return refused("IPv4 fragment or reserved flag");
    }
    if (packet[8] == 0) {
      return refused("IPv4 TTL 0");
    }
    const std::uint8_t protocol = packet[9];
    if (protocol != 1 && protocol != 6 && protocol != 17) {
      return refused("IPv4 protocol", protocol);
    }
    if (!headerChecksumValid(packet.first(headerLength))) {
      return refused("IPv4 header checksum");
    }
    return endsAt(packet, 12, 16, net::IPAddress::Family::V4);
  }
  if (version == 6) {
    // The 40-byte fixed header plus the payload length must equal the span; with no extension
    // headers allowed, next header names the transport directly.
    if (packet.size() < 40 || packet.size() != 40 + std::size_t{be16(packet, 4)}) {
      return refused("IPv6 payload length");
    }
    if (packet[7] == 0) {
      return refused("IPv6 hop limit 0");
    }
    const std::uint8_t next = packet[6];
    if (next != 6 && next != 17 && next != 58) {
      return refused("IPv6 next header", next);
    }
    if (v4MappedAt(packet, 8) || v4MappedAt(packet, 24)) {
      return refused("IPv4-mapped IPv6 address");
    }
    return endsAt(packet, 8, 24, net::IPAddress::Family::V6);
  }
  return refused("IP version", version);
}

bool localAdapterControlPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinIPPacket) {
    return false;
  }
  const unsigned version = packet[0] >> 4U;
  if (version == 4) {
    if (be16(packet, 2) != packet.size()) {
      return false;
    }
    const auto linkLocal = [&](std::size_t at) {
      return packet[at] == 169 && packet[at + 1] == 254;
    };
    const bool unspecifiedSource = zeroAt(packet, 12, 4);
    const bool multicast = (packet[16] & 0xF0U) == 0xE0U;
    const bool broadcast =
        packet[16] == 255 && packet[17] == 255 && packet[18] == 255 && packet[19] == 255;
    return unspecifiedSource || linkLocal(12) || linkLocal(16) || multicast || broadcast;
  }
  if (version == 6) {
    if (packet.size() < 40 || packet.size() != 40 + std::size_t{be16(packet, 4)}) {
      return false;
    }
    const auto linkLocal = [&](std::size_t at) {
      // fe80::/10: first byte 0xFE and top two bits of the second byte 10.
      return packet[at] == 0xFE && (packet[at + 1] & 0xC0U) == 0x80U;
    };
    const bool unspecifiedSource = zeroAt(packet, 8, 16);
    const bool multicast = packet[24] == 0xFF;
    return unspecifiedSource || linkLocal(8) || linkLocal(24) || multicast;
  }
  // Versions other than 4 and 6 are never counted as local control traffic.
  return false;
}

}  // namespace veraro
