/*
 * Exercises planIPNetwork, which checks a packet device's details, a gateway address and a network
 * configuration against a given time, and either builds an IPPlan or refuses with an error code.
 * Each test starts from the valid device(), config() and kPeer at the fixed kNow. runCases applies
 * one named change per case and expects either a plan or the given code. Together the tests pin
 * down the MTU bounds, the lease window, the address, route and DNS checks, sorting and duplicate
 * removal, and IPPlan::equal comparing fields in order.
 */
#include "service/bridge/ip_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace veraro {
namespace {

// A fixed time with non-zero nanoseconds, so lease bounds can be tested down to one nanosecond.
const Time kNow{1'780'000'000, 500'000'000, 0};

net::IPAddress ip(std::string_view text) {
  return net::IPAddress::parse(text).value();
}

net::IPPrefix prefix(std::string_view text) {
  return net::IPPrefix::parse(text).value();
}

// A device the plan accepts: MTU 1500, non-zero interface index and LUID, and a backend name that
// passes the backend check.
PacketDeviceInfo device() {
  return PacketDeviceInfo{1500, 7, (std::uint64_t{53} << 48U) | 7U, "wintun"};
}

// A full tunnel with both families, a lease ten minutes ahead.
NetworkConfig config() {
  NetworkConfig cfg;
  cfg.ipv4 = "10.8.0.2";
  cfg.ipv6 = "fd00::2";
  cfg.ip_available = true;
  cfg.lease_expires = Time{kNow.unix_seconds + 600, kNow.nanos, 0};
  cfg.ip_routes = {"0.0.0.0/0", "::/0"};
  cfg.dns = {"fd00::53", "10.8.0.53"};
  return cfg;
}

const net::IPAddress kPeer = net::IPAddress::v4({203, 0, 113, 10});

struct Case {
  std::string name;
  // Edits the defaults in place before planning; one change per case keeps each failure down to a
  // single rule.
  std::function<void(PacketDeviceInfo&, NetworkConfig&, net::IPAddress&)> change;
  Code code = Code::None;  // None: it plans
};

// Every case starts from fresh defaults, so no change leaks into the next case.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketDeviceInfo info = device();
    NetworkConfig cfg = config();
    net::IPAddress peer = kPeer;
    c.change(info, cfg, peer);
    const auto plan = planIPNetwork(info, cfg, peer, kNow);
    if (c.code == Code::None) {
      EXPECT_TRUE(plan) << plan.error().text();
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().firstCode(), c.code) << plan.error().text();
    }
  }
}

// The plan copies the device info and peer, sets peer_port to 0, and sorts addresses, routes and
// servers with IPv4 before IPv6.
TEST(IPPlan, DescribesTheTunnelSorted) {
  const auto plan = planIPNetwork(device(), config(), kPeer, kNow);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->interface_info, device());
  EXPECT_EQ(plan->peer, kPeer);
  EXPECT_EQ(plan->peer_port, 0);
  EXPECT_EQ(plan->addresses, (std::vector{ip("10.8.0.2"), ip("fd00::2")}));
  EXPECT_EQ(plan->routes, (std::vector{prefix("0.0.0.0/0"), prefix("::/0")}));
  EXPECT_EQ(plan->dns, (std::vector{ip("10.8.0.53"), ip("fd00::53")}));
  EXPECT_EQ(plan->mtu, 1280);  // none given
}

TEST(IPPlan, TunnelMTUIsTheSmallerOfConfigurationAndDevice) {
  // The planned MTU is the configured value capped at the device's, where 0 means 1280; a
  // configured or device MTU outside 1280..9000 is refused with Config. For example, 9000 on a
  // 1500 device plans 1500.
  const struct {
    std::int64_t configured;
    std::int64_t device;
    std::int64_t planned;  // 0: refused
  } cases[] = {
      {0, 1500, 1280},    {1400, 1500, 1400}, {9000, 1500, 1500}, {9000, 9000, 9000},
      {1280, 1280, 1280}, {1279, 1500, 0},    {9001, 1500, 0},    {-1, 1500, 0},
      {1400, 1279, 0},    {1400, 9001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " on a device of " + std::to_string(c.device));
    NetworkConfig cfg = config();
    cfg.mtu = c.configured;
    PacketDeviceInfo info = device();
    info.mtu = c.device;
    const auto plan = planIPNetwork(info, cfg, kPeer, kNow);
    if (c.planned == 0) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().firstCode(), Code::Config);
    } else {
      ASSERT_TRUE(plan) << plan.error().text();
      EXPECT_EQ(plan->mtu, c.planned);
    }
  }
}

TEST(IPPlan, DeviceGatewayAndLeaseAreChecked) {
  // nanos add to kNow's 500,000,000, so lease(960, 1) ends one nanosecond past the 960 s bound.
  const auto lease = [](std::int64_t seconds, std::uint32_t nanos = 0) {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.lease_expires = Time{kNow.unix_seconds + seconds, kNow.nanos + nanos, 0};
    };
  };
  const auto peer = [](std::string_view text) {
    return [=](PacketDeviceInfo&, NetworkConfig&, net::IPAddress& p) { p = ip(text); };
  };
  const auto backend = [](std::string_view name) {
    return [=](PacketDeviceInfo& info, NetworkConfig&, net::IPAddress&) {
      info.backend = std::string(name);
    };
  };
  // The cases accept the backends "self", empty and "wintun", and refuse "tap" and "Wintun". A
  // lease must end after kNow and no more than 960 s past it. The gateway may be loopback, private
  // or IPv6, but not IPv4-mapped, unspecified, multicast, link-local, broadcast or one of the
  // adapter's addresses.
  runCases({
      {"backend self", backend("self")},
      {"backend empty", backend("")},
      {"backend other", backend("tap"), Code::Config},
      {"backend in capitals", backend("Wintun"), Code::Config},
      {"interface index 0",
       [](PacketDeviceInfo& info, NetworkConfig&, net::IPAddress&) { info.interface_index = 0; },
       Code::Config},
      {"interface LUID 0",
       [](PacketDeviceInfo& info, NetworkConfig&, net::IPAddress&) { info.interface_luid = 0; },
       Code::Config},
      {"lease 960 s ahead", lease(960)},
      {"lease 961 s ahead", lease(961), Code::Config},
      {"lease 1 ns past 960 s", lease(960, 1), Code::Config},
      {"lease equal to now", lease(0), Code::Config},
      {"lease 1 ns ahead", lease(0, 1)},
      {"lease run out", lease(-1), Code::Config},
      {"no lease",
       [](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) { cfg.lease_expires = Time{}; },
       Code::Config},
      {"gateway on loopback", peer("127.0.0.1")},
      {"gateway on IPv6 loopback", peer("::1")},
      {"gateway on a private address", peer("172.16.0.1")},
      {"gateway over IPv6", peer("2001:db8::1")},
      {"gateway IPv4-mapped", peer("::ffff:203.0.113.10"), Code::Config},
      {"gateway unspecified", peer("0.0.0.0"), Code::Config},
      {"gateway multicast", peer("224.0.0.1"), Code::Config},
      {"gateway link-local", peer("fe80::1"), Code::Config},
      {"gateway broadcast", peer("255.255.255.255"), Code::Config},
      {"gateway is the adapter", peer("10.8.0.2"), Code::Config},
      {"gateway is the IPv6 adapter", peer("fd00::2"), Code::Config},
  });
}

TEST(IPPlan, AdapterAddressesComeFromTheConfiguration) {
  // Besides the addresses, the helper narrows routes to one IPv4 prefix and clears DNS, so
  // config()'s IPv6 route and server cannot fail the family checks once IPv6 is removed.
  const auto addresses = [](std::string_view v4, std::string_view v6) {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.ipv4 = std::string(v4);
      cfg.ipv6 = std::string(v6);
      cfg.ip_routes = {"10.0.0.0/8"};
      cfg.dns = {};
    };
  };
  // ip_available false gives Unavailable rather than Config; no address, an IPv6 address in the
  // IPv4 field or an IPv4 link-local address gives Config.
  runCases({
      {"IPv4 only", addresses("10.8.0.2", "")},
      {"IPv6 only",
       [](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
         cfg.ipv4.clear();
         cfg.ip_routes = {"fd00::/8"};
         cfg.dns = {"fd00::53"};
       }},
      {"no IP service",
       [](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) { cfg.ip_available = false; },
       Code::Unavailable},
      {"no address", addresses("", ""), Code::Config},
      {"IPv6 in the IPv4 slot", addresses("fd00::2", ""), Code::Config},
      {"link-local address", addresses("169.254.0.2", ""), Code::Config},
  });
}

TEST(IPPlan, RouteAndServerCountsAreBounded) {
  const auto routes = [](std::size_t count) {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.ip_routes.clear();
      for (std::size_t i = 0; i < count; ++i) {
        cfg.ip_routes.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                                ".0/24");
      }
      cfg.dns = {"10.0.0.53"};
    };
  };
  const auto servers = [](std::size_t count) {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.dns.clear();
      for (std::size_t i = 0; i < count; ++i) {
        cfg.dns.push_back("10.8.1." + std::to_string(i + 1));
      }
    };
  };
  // Routes may number 1 to 256; DNS servers may number 0 to 8.
  runCases({
      {"256 routes", routes(256)},
      {"257 routes", routes(257), Code::Config},
      {"no route", routes(0), Code::Config},
      {"8 DNS servers", servers(8)},
      {"9 DNS servers", servers(9), Code::Config},
      {"no DNS server", servers(0)},
  });
  // The counts are of the configuration's entries, before duplicates go.
  NetworkConfig cfg = config();
  // Nine copies of one server are refused, although removing duplicates would leave one.
  cfg.dns = std::vector<std::string>(9, "10.8.0.53");
  EXPECT_FALSE(planIPNetwork(device(), cfg, kPeer, kNow));
}

TEST(IPPlan, RoutesMustBeCanonicalPrefixesOfAnAssignedFamily) {
  // The default v6 keeps IPv6 assigned, so fd00:: routes are allowed, and "" leaves only IPv4; DNS
  // is cleared so that only the route is checked.
  const auto route = [](std::string_view text, std::string_view v6 = "fd00::2") {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.ipv6 = std::string(v6);
      cfg.ip_routes = {std::string(text)};
      cfg.dns = {};
    };
  };
  runCases({
      {"10.1.2.0/24", route("10.1.2.0/24")},
      {"host route", route("10.1.2.3/32")},
      {"fd00::/8", route("fd00::/8")},
      {"not canonical", route("10.1.2.3/24"), Code::Config},
      {"IPv6 not canonical", route("fd00::1/64"), Code::Config},
      {"IPv4-mapped", route("::ffff:10.0.0.0/104"), Code::Config},
      {"IPv6 route, IPv4 address only", route("fd00::/8", ""), Code::Config},
      {"no length", route("10.1.2.0"), Code::Config},
      {"length too long", route("10.1.2.0/33"), Code::Config},
      {"length with a leading zero", route("10.1.2.0/024"), Code::Config},
      {"length with a sign", route("10.1.2.0/+24"), Code::Config},
      {"zone", route("fe80::%eth0/64"), Code::Config},
      {"not an address", route("gw.example/24"), Code::Config},
  });
}

TEST(IPPlan, DNSServersMustLieInsideTheTunnel) {
  const auto server = [](std::string_view text) {
    return [=](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
      cfg.ip_routes = {"10.8.0.0/16", "fd00::/16", "203.0.113.0/24"};
      cfg.dns = {std::string(text)};
    };
  };
  // A server must be a plain unicast address inside a route of an assigned family, and must be
  // neither an adapter address nor the gateway.
  runCases({
      {"inside a route", server("10.8.0.53")},
      {"IPv6 inside a route", server("fd00::53")},
      {"outside every route", server("192.0.2.53"), Code::Config},
      {"the adapter address", server("10.8.0.2"), Code::Config},
      {"the IPv6 adapter address", server("fd00::2"), Code::Config},
      {"the gateway", server("203.0.113.10"), Code::Config},
      {"link-local", server("fe80::1"), Code::Config},
      {"with a zone", server("fd00::53%eth0"), Code::Config},
      {"IPv4-mapped", server("::ffff:10.8.0.53"), Code::Config},
      {"multicast", server("ff02::fb"), Code::Config},
      {"not an address", server("dns.example"), Code::Config},
      {"IPv6 server, IPv4 address only",
       [](PacketDeviceInfo&, NetworkConfig& cfg, net::IPAddress&) {
         cfg.ipv6.clear();
         cfg.ip_routes = {"0.0.0.0/0"};
         cfg.dns = {"2001:db8::53"};
       },
       Code::Config},
  });
}

TEST(IPPlan, DuplicatesGoAndOrderDoesNotMatter) {
  NetworkConfig cfg = config();
  cfg.ip_routes = {"fd00::/16",  "10.0.0.0/16", "0.0.0.0/0",
                   "10.0.0.0/8", "fd00::/16",   "10.0.0.0/8"};
  cfg.dns = {"fd00::53", "10.8.0.53", "10.0.0.53", "10.8.0.53"};
  const auto plan = planIPNetwork(device(), cfg, kPeer, kNow);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->routes, (std::vector{prefix("0.0.0.0/0"), prefix("10.0.0.0/8"),
                                       prefix("10.0.0.0/16"), prefix("fd00::/16")}));
  EXPECT_EQ(plan->dns, (std::vector{ip("10.0.0.53"), ip("10.8.0.53"), ip("fd00::53")}));

  // Reversing both lists must give an equal plan, so the result does not depend on input order.
  NetworkConfig reversed = cfg;
  std::ranges::reverse(reversed.ip_routes);
  std::ranges::reverse(reversed.dns);
  const auto again = planIPNetwork(device(), reversed, kPeer, kNow);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(plan->equal(*again));
}

TEST(IPPlan, EqualComparesEveryFieldInOrder) {
  const IPPlan plan = planIPNetwork(device(), config(), kPeer, kNow).value();
  // Each change alters one field; the reversals keep the same elements, so equal must compare in
  // order to tell them apart.
  const std::vector<std::function<void(IPPlan&)>> changes = {
      [](IPPlan& p) { p.interface_info.backend = "self"; },
      [](IPPlan& p) { p.peer = ip("203.0.113.11"); },
      [](IPPlan& p) { p.peer_port = 443; },
      [](IPPlan& p) { std::ranges::reverse(p.addresses); },
      [](IPPlan& p) { p.routes.pop_back(); },
      [](IPPlan& p) { std::ranges::reverse(p.dns); },
      [](IPPlan& p) { p.mtu = 1400; },
  };
  EXPECT_TRUE(plan.equal(plan));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    IPPlan other = plan;
    changes[i](other);
    EXPECT_FALSE(plan.equal(other));
  }
}

}  // namespace
}  // namespace veraro
