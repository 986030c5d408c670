/*
 * Builds an IPPlan from the device info, the gateway's network configuration and the peer address,
 * refusing anything out of bounds. planIPNetwork checks the device, the peer, the lease, the
 * adapter addresses and the MTU in that order, then records the address families in Families.
 * planRoutes checks the routes against those families, and planDNS checks each server against both
 * the families and the routes. Routes and servers are deduplicated as they are read, and all three
 * lists are sorted at the end, so the same inputs always give an equal plan. peerEndProblem checks
 * a finished plan once the caller has set the port.
 */
#include "service/bridge/ip_plan.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/gateway_session.hpp"
#include "gateway/ip_tunnel.hpp"

namespace veraro {
namespace {

// Both bounds are converted to int64, so a negative mtu compares as negative instead of wrapping
// to a huge unsigned value.
bool tunnelMTU(std::int64_t mtu) {
  return mtu >= static_cast<std::int64_t>(kMinTunnelMTU) &&
         mtu <= static_cast<std::int64_t>(kMaxTunnelMTU);
}

// Planning refusals made in this file go through here, so each carries Code::Config and the
// "address plan: " prefix.
std::unexpected<Error> refused(std::string detail) {
  return fail(Code::Config, "address plan: " + std::move(detail));
}

// Quoting makes an empty or space-padded value visible in the message.
std::string inQuotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.append(1, '"').append(text).append(1, '"');
  return quoted;
}

// The address families among the adapter's addresses.
class Families {
 public:
  // Setting the slot twice is harmless; only presence is recorded.
  void add(const net::IPAddress& ip) { present_[index(ip)] = true; }
  [[nodiscard]] bool has(const net::IPAddress& ip) const { return present_[index(ip)]; }

 private:
  // IPv4 goes to slot 0 and anything else to slot 1, so at most two families are tracked.
  static std::size_t index(const net::IPAddress& ip) { return ip.isV4() ? 0 : 1; }
  std::array<bool, 2> present_{};
};

// An empty backend name is accepted along with the two named ones. Both the interface index and
// the LUID must be nonzero.
Status checkDevice(const PacketDeviceInfo& info) {
  if (info.backend != "" && info.backend != "self" && info.backend != "wintun") {
    return refused("unknown device backend " + inQuotes(info.backend));
  }
  if (info.interface_index == 0 || info.interface_luid == 0) {
    return refused("the device has no interface index or LUID");
  }
  if (!tunnelMTU(info.mtu)) {
    return refused("device MTU " + std::to_string(info.mtu) + " outside 1280-9000");
  }
  return {};
}

Status checkLease(const NetworkConfig& cfg, Time now) {
  // Takes the same nanos as now. With now at 1000 s, a lease ending at 1960 s passes, and one
  // ending a nanosecond later is refused.
  const Time latest{now.unix_seconds + kMaxLeaseSeconds, now.nanos};
  if (cfg.lease_expires <= now) {
    return refused("the lease has run out");
  }
  if (cfg.lease_expires > latest) {
    return refused("the lease runs out more than " + std::to_string(kMaxLeaseSeconds) + " s ahead");
  }
  return {};
}

Result<std::vector<net::IPPrefix>> planRoutes(const NetworkConfig& cfg, const Families& families) {
  std::vector<net::IPPrefix> routes;
  routes.reserve(cfg.ip_routes.size());
  for (const std::string& text : cfg.ip_routes) {
    const auto prefix = net::IPPrefix::parse(text);
    if (!prefix) {
      return refused("route " + inQuotes(text) + " is not a prefix");
    }
    if (!prefix->canonical()) {
      return refused("route " + inQuotes(text) + " has bits set after its length");
    }
    if (net::isV4Mapped(prefix->address)) {
      return refused("route " + inQuotes(text) + " is IPv4-mapped");
    }
    if (!families.has(prefix->address)) {
      return refused("route " + inQuotes(text) + " is of a family without an adapter address");
    }
    if (std::ranges::find(routes, *prefix) == routes.end()) {
      routes.push_back(*prefix);
    }
  }
  return routes;
}

// Checks run in order, and the first one that fails refuses the whole plan. A server must be
// global unicast, of an adapter family, and neither the gateway nor an adapter address. It must
// also fall inside one of the routes already accepted, so that DNS queries go through the tunnel.
Result<std::vector<net::IPAddress>> planDNS(const NetworkConfig& cfg, const Families& families,
                                            const net::IPAddress& peer,
                                            const std::vector<net::IPAddress>& addresses,
                                            const std::vector<net::IPPrefix>& routes) {
  std::vector<net::IPAddress> servers;
  servers.reserve(cfg.dns.size());
  for (const std::string& text : cfg.dns) {
    // The parser refuses zones.
    const auto server = net::IPAddress::parse(text);
    if (!server) {
      return refused("DNS server " + inQuotes(text) + " is not an address");
    }
    if (net::isV4Mapped(*server) || !net::isGlobalUnicast(*server)) {
      return refused("DNS server " + inQuotes(text) + " is not a global unicast address");
    }
    if (!families.has(*server)) {
      return refused("DNS server " + inQuotes(text) + " is of a family without an adapter address");
    }
    if (*server == peer || std::ranges::find(addresses, *server) != addresses.end()) {
      return refused("DNS server " + inQuotes(text) + " is the gateway or the adapter");
    }
    if (std::ranges::none_of(routes, [&](const auto& route) { return route.contains(*server); })) {
      return refused("DNS server " + inQuotes(text) + " lies outside the tunnel's routes");
    }
    if (std::ranges::find(servers, *server) == servers.end()) {
      servers.push_back(*server);
    }
  }
  return servers;
}

}  // namespace

Result<IPPlan> planIPNetwork(const PacketDeviceInfo& info, const NetworkConfig& cfg,
                             const net::IPAddress& peer, Time now) {
  if (auto device = checkDevice(info); !device) {
    return fail(device.error());
  }
  if (net::isV4Mapped(peer) || !(net::isGlobalUnicast(peer) || net::isLoopback(peer))) {
    return refused("gateway address " + peer.text() + " is neither global unicast nor loopback");
  }
  if (auto lease = checkLease(cfg, now); !lease) {
    return fail(lease.error());
  }
  auto addresses = ipAddresses(cfg);
  if (!addresses) {
    return fail(addresses.error());
  }

  // A configured mtu of 0 means 1280. The wanted value is range-checked first and then capped by
  // the device MTU: 9000 wanted on a 1500 device gives 1500. The device MTU was already checked,
  // so the result stays in range.
  const std::int64_t wanted = cfg.mtu == 0 ? kDefaultPlanMTU : cfg.mtu;
  if (!tunnelMTU(wanted)) {
    return refused("tunnel MTU " + std::to_string(wanted) + " outside 1280-9000");
  }
  const std::int64_t mtu = std::min(wanted, info.mtu);

  // The count is checked before parsing, so between 1 and kMaxPlanRoutes routes are parsed.
  if (cfg.ip_routes.empty() || cfg.ip_routes.size() > kMaxPlanRoutes) {
    return refused(std::to_string(cfg.ip_routes.size()) + " routes, not 1-256");
  }
  if (cfg.dns.size() > kMaxPlanDNS) {
    return refused(std::to_string(cfg.dns.size()) + " DNS servers, more than 8");
  }

  Families families;
  // Refuses an adapter address equal to the peer. Records the families that routes and DNS servers
  // are later checked against.
  for (const net::IPAddress& address : *addresses) {
    if (address == peer) {
      return refused("the adapter address " + address.text() + " is the gateway's");
    }
    families.add(address);
  }
  auto routes = planRoutes(cfg, families);
  if (!routes) {
    return fail(routes.error());
  }
  auto dns = planDNS(cfg, families, peer, *addresses, *routes);
  if (!dns) {
    return fail(dns.error());
  }

  // Sorting after validation makes the plan independent of the configuration's order, which is
  // what IPPlan::equal relies on.
  std::ranges::sort(*addresses);
  std::ranges::sort(*dns);
  std::ranges::sort(*routes);
  // peer_port is left 0 for the caller to set.
  return IPPlan{info, peer, 0, std::move(*addresses), std::move(*routes), std::move(*dns), mtu};
}

std::optional<std::string_view> peerEndProblem(const IPPlan& plan) {
  const bool unspecified = plan.peer.isV4()
                               ? plan.peer == net::IPAddress::v4({0, 0, 0, 0})
                               : plan.peer == net::IPAddress{.family = net::IPAddress::Family::V6};
  if (unspecified || net::isV4Mapped(plan.peer)) {
    return "the plan has no valid peer address";
  }
  if (plan.peer_port == 0) {
    return "the plan has no peer port";
  }
  return std::nullopt;
}

}  // namespace veraro
