#pragma once

// IP packets for tests, written with their addresses as text:
//
//   PacketBuilder("10.0.0.1", "10.0.0.2").ttl(0).build()
//   PacketBuilder("fe80::1", "ff02::fb").protocol(58).size(64).build()
//
// The family follows the addresses. By default a packet is a well-formed UDP
// packet (IPv4: 28 bytes, don't-fragment set, a correct header checksum;
// IPv6: 48 bytes); each setter changes one thing so that a table of cases
// shows exactly what breaks the packet.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.hpp"

namespace veraro::testing {

using PacketBytes = std::vector<std::uint8_t>;

class PacketBuilder {
 public:
  PacketBuilder(std::string_view source, std::string_view destination)
      : source_(address(source)), destination_(address(destination)) {
    if (source_.family != destination_.family) {
      throw std::invalid_argument("packet addresses of two families");
    }
  }

  // IPv4 protocol or IPv6 next header; UDP (17) by default.
  PacketBuilder& protocol(std::uint8_t value) {
    protocol_ = value;
    return *this;
  }
  // IPv4 TTL or IPv6 hop limit; 64 by default.
  PacketBuilder& ttl(std::uint8_t value) {
    ttl_ = value;
    return *this;
  }
  // IPv4 flags and fragment offset (bytes 6-7); 0x4000, don't fragment, by default.
  PacketBuilder& fragmentField(std::uint16_t value) {
    fragment_ = value;
    return *this;
  }
  // The IPv4 identification field; 0 by default.
  PacketBuilder& identification(std::uint16_t value) {
    identification_ = value;
    return *this;
  }
  // The whole packet's size in bytes.
  PacketBuilder& size(std::size_t bytes) {
    size_ = bytes;
    return *this;
  }
  // IPv4 header length in 32-bit words (5 to 15); options are zero bytes.
  PacketBuilder& headerWords(std::uint8_t words) {
    headerWords_ = words;
    return *this;
  }
  // IPv4 total length or IPv6 payload length as written, instead of the
  // one that matches the size.
  PacketBuilder& lengthField(std::uint16_t value) {
    lengthField_ = value;
    return *this;
  }
  // The IPv4 version nibble (or IPv6's) as written.
  PacketBuilder& version(std::uint8_t value) {
    version_ = value;
    return *this;
  }
  // An IPv4 header checksum that is off by one bit.
  PacketBuilder& corruptChecksum() {
    corruptChecksum_ = true;
    return *this;
  }

  [[nodiscard]] PacketBytes build() const { return source_.isV4() ? buildV4() : buildV6(); }

 private:
  static net::IPAddress address(std::string_view text) {
    auto parsed = net::IPAddress::parse(text);
    if (!parsed) {
      throw std::invalid_argument("not an IP address: " + std::string(text));
    }
    return *parsed;
  }

  static void putBE16(PacketBytes& packet, std::size_t at, std::size_t value) {
    packet[at] = static_cast<std::uint8_t>((value >> 8U) & 0xFFU);
    packet[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
  }

  [[nodiscard]] PacketBytes buildV4() const {
    const std::size_t header = std::size_t{headerWords_} * 4;
    const std::size_t total = size_.value_or(header + 8);
    PacketBytes packet(total);
    if (total < 20) {
      return packet;
    }
    packet[0] = static_cast<std::uint8_t>((static_cast<unsigned>(version_.value_or(4)) << 4U) |
                                          (headerWords_ & 0x0FU));
    putBE16(packet, 2, lengthField_.value_or(static_cast<std::uint16_t>(total)));
    putBE16(packet, 4, identification_);
    putBE16(packet, 6, fragment_);
    packet[8] = ttl_;
    packet[9] = protocol_;
    for (std::size_t i = 0; i < 4; ++i) {
      packet[12 + i] = source_.bytes[i];
      packet[16 + i] = destination_.bytes[i];
    }
    if (protocol_ == 17 && total >= header + 8) {
      putBE16(packet, header + 4, total - header);
    }
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at + 1 < std::min(header, total); at += 2) {
      sum += static_cast<std::uint32_t>((packet[at] << 8U) | packet[at + 1]);
    }
    while ((sum >> 16U) != 0) {
      sum = (sum & 0xFFFFU) + (sum >> 16U);
    }
    putBE16(packet, 10, ~sum & 0xFFFFU);
    if (corruptChecksum_) {
      packet[11] ^= 0x01U;
    }
    return packet;
  }

  [[nodiscard]] PacketBytes buildV6() const {
    const std::size_t total = size_.value_or(48);
    PacketBytes packet(total);
    if (total < 40) {
      if (!packet.empty()) {
        packet[0] = static_cast<std::uint8_t>(version_.value_or(6) << 4U);
      }
      return packet;
    }
    packet[0] = static_cast<std::uint8_t>(version_.value_or(6) << 4U);
    putBE16(packet, 4, lengthField_.value_or(static_cast<std::uint16_t>(total - 40)));
    packet[6] = protocol_;
    packet[7] = ttl_;
    for (std::size_t i = 0; i < 16; ++i) {
      packet[8 + i] = source_.bytes[i];
      packet[24 + i] = destination_.bytes[i];
    }
    if (protocol_ == 17 && total >= 48) {
      putBE16(packet, 44, total - 40);
    }
    return packet;
  }

  net::IPAddress source_;
  net::IPAddress destination_;
  std::uint8_t protocol_ = 17;
  std::uint8_t ttl_ = 64;
  std::uint16_t identification_ = 0;
  std::uint16_t fragment_ = 0x4000;
  std::uint8_t headerWords_ = 5;
  std::optional<std::size_t> size_;
  std::optional<std::uint16_t> lengthField_;
  std::optional<std::uint8_t> version_;
  bool corruptChecksum_ = false;
};

}  // namespace veraro::testing
