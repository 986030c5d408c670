#pragma once

// IP packet checks shared by the tunnel stream, the packet bridge and the
// packet devices.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "net/address.hpp"

namespace veraro {

inline constexpr std::size_t kMinIPPacket = 20;

struct IPPacketEnds {
  net::IPAddress source;
  net::IPAddress destination;
};

// Checks that `packet` is one whole, unfragmented IPv4 (ICMP, TCP, UDP) or
// IPv6 (TCP, UDP, ICMPv6, no extension headers) packet of at most `mtu`
// bytes; any failure is Code::Denied.
Result<IPPacketEnds> inspectIPPacket(std::span<const std::uint8_t> packet, std::size_t mtu);

// True for the adapter's own local traffic (unspecified or link-local
// sources, link-local, multicast or broadcast destinations), which never
// enters the tunnel. A malformed packet is not one.
bool localAdapterControlPacket(std::span<const std::uint8_t> packet);

}  // namespace veraro
