#pragma once

// The address plan: what the machine's network must look like while the
// tunnel is up, derived from the gateway's network configuration, the packet
// device and the gateway's address, and checked strictly. It is what the
// network transaction records and the network platform applies.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "gateway/records.hpp"
#include "net/address.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

// A lease further ahead than this is refused: the gateway must keep
// extending it.
inline constexpr std::int64_t kMaxLeaseSeconds = 960;
inline constexpr std::size_t kMaxPlanRoutes = 256;
inline constexpr std::size_t kMaxPlanDNS = 8;
// The tunnel MTU when the configuration names none.
inline constexpr std::int64_t kDefaultPlanMTU = 1280;

struct IPPlan {
  // The packet device. (Not "interface": the Windows headers define that
  // word as a macro.)
  PacketDeviceInfo interface_info;
  // The gateway address the tunnel stream is connected to, and its TCP port
  // (filled in by the caller).
  net::IPAddress peer;
  std::uint16_t peer_port = 0;
  // The adapter's own addresses: at most one IPv4 and one IPv6, sorted.
  std::vector<net::IPAddress> addresses;
  // Routed into the tunnel; sorted, without duplicates.
  std::vector<net::IPPrefix> routes;
  // The adapter's DNS servers; sorted, without duplicates.
  std::vector<net::IPAddress> dns;
  // The tunnel MTU, 1280 to 9000.
  std::int64_t mtu = 0;

  // Every field equal, the lists element by element in order (so two plans
  // from the same inputs are equal).
  [[nodiscard]] bool equal(const IPPlan& other) const { return *this == other; }

  friend bool operator==(const IPPlan&, const IPPlan&) = default;
};

// Plans the network for a device, a configuration and the gateway address
// `peer`, at `now` (the lease must run out after it, by at most 960 s). Every
// refusal is Code::Config, except a configuration without IP service, which
// is Code::Unavailable. peer_port is left 0.
Result<IPPlan> planIPNetwork(const PacketDeviceInfo& info, const NetworkConfig& cfg,
                             const net::IPAddress& peer, Time now);

// What keeps the plan's gateway end from being protected (an unspecified
// or IPv4-mapped peer address, or no peer port), or none. The protection
// refuses such a plan, so the journal never records one.
std::optional<std::string_view> peerEndProblem(const IPPlan& plan);

}  // namespace veraro
