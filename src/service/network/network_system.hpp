#pragma once

// What the network platform needs of the operating system: the links, the
// addresses and routes of the main table, the path the system takes to a
// host, single changes of them, and the DNS servers of a link. The rules of
// planning, comparing and refusing live above this seam (network_changes.hpp)
// and are the same for every implementation.
//
// Linux answers over rtnetlink (linux/netlink_system.hpp) and the resolver
// of the namespace (linux/resolv_conf.hpp); tests use a fake that renders
// the network as text (tests/fakes/fake_network_system.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace veraro {

using IPFamily = net::IPAddress::Family;

struct NetworkLink {
  std::uint32_t index = 0;
  // The link's name, which is its identity across renumbering.
  std::string name;
  // The driver's kind ("tun", "dummy", "veth"); empty for hardware.
  std::string kind;
  std::int64_t mtu = 0;

  friend bool operator==(const NetworkLink&, const NetworkLink&) = default;
};

struct NetworkAddress {
  std::uint32_t link = 0;
  net::IPAddress address;
  std::uint8_t prefix_length = 0;
  // Its preferred lifetime is over: never chosen as a source address.
  bool deprecated = false;
  // Set by an administrator (no lifetime); not learnt from DHCP or router
  // advertisements.
  bool permanent = true;

  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// Who put a route in place.
enum class RouteOrigin : std::uint8_t { Other, Kernel, Boot, Static, Dhcp, RouterAdvertisement };

struct NetworkRoute {
  std::uint32_t link = 0;
  net::IPPrefix destination;
  // None for a route straight onto the link.
  std::optional<net::IPAddress> gateway;
  std::uint32_t metric = 0;
  RouteOrigin origin = RouteOrigin::Static;

  friend bool operator==(const NetworkRoute&, const NetworkRoute&) = default;
};

// Where the system sends packets for one host now.
struct HostPath {
  std::uint32_t link = 0;
  std::optional<net::IPAddress> gateway;
};

class NetworkSystem {
 public:
  NetworkSystem() = default;
  NetworkSystem(const NetworkSystem&) = delete;
  NetworkSystem& operator=(const NetworkSystem&) = delete;
  virtual ~NetworkSystem() = default;

  virtual Result<std::vector<NetworkLink>> links() = 0;
  // Every unicast address of the family, on every link.
  virtual Result<std::vector<NetworkAddress>> addresses(IPFamily family) = 0;
  // Every unicast route of the family in the main table.
  virtual Result<std::vector<NetworkRoute>> routes(IPFamily family) = 0;
  // The route the system would take to `host` now; none when it has none.
  virtual Result<std::optional<HostPath>> pathTo(const net::IPAddress& host) = 0;

  virtual Status setMTU(std::uint32_t link, std::int64_t mtu) = 0;
  virtual Status addAddress(const NetworkAddress& address) = 0;
  virtual Status removeAddress(const NetworkAddress& address) = 0;
  virtual Status addRoute(const NetworkRoute& route) = 0;
  virtual Status removeRoute(const NetworkRoute& route) = 0;
};

// The DNS servers the system uses for a link, one family at a time.
class LinkResolver {
 public:
  LinkResolver() = default;
  LinkResolver(const LinkResolver&) = delete;
  LinkResolver& operator=(const LinkResolver&) = delete;
  virtual ~LinkResolver() = default;

  virtual Result<std::vector<net::IPAddress>> servers(const NetworkLink& link, IPFamily family) = 0;
  // Sets the family's servers of the link to `servers`; none resets them to
  // the system's own.
  virtual Status setServers(const NetworkLink& link, IPFamily family,
                            const std::vector<net::IPAddress>& servers) = 0;
};

}  // namespace veraro
