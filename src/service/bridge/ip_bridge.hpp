#pragma once

// The packet bridge: copies IP packets between the packet device and the
// tunnel stream in both directions, checking every packet on the way.

#include <cstddef>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "service/bridge/packet_tunnel.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

// The outbound buffer: one byte more than the largest tunnel MTU, so that an
// oversized packet shows.
inline constexpr std::size_t kBridgeBuffer = 9001;
// Outbound packets written to the tunnel together, at most.
inline constexpr std::size_t kBridgeBatch = 32;

// Runs until one direction fails or `ctx` ends, and returns why: the
// context's error once it has ended; Code::Denied for an inbound packet that
// does not belong to the tunnel (malformed, fragmented, of another protocol,
// larger than the tunnel MTU, not to the adapter) and for a device read
// larger than the buffer; otherwise the read or write error of the device or
// the tunnel. Adapter control traffic from the device is dropped silently;
// any other outbound packet that does not belong to the tunnel (as above, or
// not from the adapter) is dropped, counted (refusedOutboundPackets of
// device_packets.hpp, with those the device refused), and the bridge goes on.
//
// `addresses` are the adapter's own: one or two, each global unicast, at
// most one per family; else Code::Config, as for a missing endpoint or a
// tunnel MTU outside 1280-9000.
//
// Both endpoints are closed exactly once before it returns (the tunnel
// first), whatever the way out, and both copy tasks have stopped.
Status bridgeIP(const Context& ctx, PacketTunnel* tunnel, PacketDevice* device,
                std::span<const net::IPAddress> addresses);

}  // namespace veraro
