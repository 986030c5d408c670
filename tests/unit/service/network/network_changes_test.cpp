/*
 * Drives NetworkChanges against a FakeNetwork that stands for both of its system arguments,
 * together with a FakeNetworkProtection. plan() reads the machine and returns an ordered list of
 * NetworkMutation records without changing anything; each record is a kind, a JSON key naming the
 * object, and before and after states. apply() and undo() take one record at a time, undo in
 * reverse order, and a full round must leave the machine as it was found. The tests cover the
 * order and content of a plan, repeated and partial runs, default routes stood up as their two
 * halves, objects changed or removed by others between steps, refusals and their message forms,
 * cancelled contexts, and protection calls passed on.
 */
#include "service/network/network_changes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_network_protection.hpp"
#include "fakes/fake_network_system.hpp"

namespace veraro {
namespace {

using testing::FakeNetwork;
using testing::FakeNetworkProtection;

// Link indexes shared by buildMachine, dualStackPlan and the route and address entries of the
// cases.
constexpr std::uint32_t kEth = 2;
constexpr std::uint32_t kTun = 7;

// Both helpers dereference the parse result without a check, so every address and prefix text in
// this file must be valid.
net::IPAddress ip(std::string_view text) {
  return *net::IPAddress::parse(text);
}
net::IPPrefix prefix(std::string_view text) {
  return *net::IPPrefix::parse(text);
}

// A machine with one physical link (default routes through 192.0.2.1 and
// fe80::1) and the TUN adapter, untouched.
void buildMachine(FakeNetwork& machine) {
  machine.addLink(1, "lo", "", 65536);
  machine.addLink(kEth, "eth0", "veth", 1500);
  machine.addLink(kTun, "veraro0", "tun", 1500);
  machine.address_table.push_back(NetworkAddress{kEth, ip("192.0.2.10"), 24, false, false});
  machine.address_table.push_back(NetworkAddress{kEth, ip("2001:db8:1::10"), 64, false, false});
  machine.addRouteEntry("0.0.0.0/0", "192.0.2.1", kEth, 100, RouteOrigin::Dhcp);
  machine.addRouteEntry("192.0.2.0/24", std::nullopt, kEth, 100, RouteOrigin::Kernel);
  machine.addRouteEntry("::/0", "fe80::1", kEth, 1024, RouteOrigin::RouterAdvertisement);
  machine.addRouteEntry("2001:db8:1::/64", std::nullopt, kEth, 256, RouteOrigin::Kernel);
  // At first only eth0 has DNS servers, and only for IPv4.
  machine.dns[{"eth0", IPFamily::V4}] = {ip("192.0.2.53")};
}

IPPlan dualStackPlan() {
  IPPlan plan;
  // MTU 1500 and index kTun match the veraro0 link. `wintun` is the backend the planner accepts
  // here, while RefusedPlans shows `self` and `tap` refused.
  plan.interface_info = PacketDeviceInfo{1500, kTun, (std::uint64_t{53} << 48U) | kTun, "wintun"};
  plan.peer = ip("203.0.113.7");
  plan.peer_port = 443;
  plan.addresses = {ip("10.8.0.2"), ip("fd00:8::2")};
  // Three IPv4 prefixes and two IPv6 ones; the plan groups them by family and keeps this order
  // within each family.
  plan.routes = {prefix("0.0.0.0/1"), prefix("10.8.0.0/16"), prefix("128.0.0.0/1"), prefix("::/1"),
                 prefix("8000::/1")};
  plan.dns = {ip("10.8.0.53"), ip("fd00:8::53")};
  // Lower than the link's 1500, so each interface change has a before and an after that differ.
  plan.mtu = 1400;
  return plan;
}

// One line per change: kind, key, and the before and after states as JSON. An absent before dumps
// as `null`.
std::string render(const std::vector<NetworkMutation>& changes) {
  std::string out;
  for (const NetworkMutation& change : changes) {
    out += change.kind + " " + change.key + " " + change.before.dump() + " " + change.after.dump() +
           "\n";
  }
  return out;
}

class NetworkChangesTest : public ::testing::Test {
 protected:
  NetworkChangesTest() { buildMachine(machine); }

  Result<std::vector<NetworkMutation>> planFor(const IPPlan& plan) {
    return platform.plan(Context::background(), plan);
  }
  // Stops at the first failing change and returns its status; the changes before it stay applied.
  Status applyAll(const std::vector<NetworkMutation>& changes) {
    for (const NetworkMutation& change : changes) {
      if (auto done = platform.apply(Context::background(), change); !done) {
        return done;
      }
    }
    return {};
  }
  // Walks the changes from last to first, the reverse of the order they were applied in.
  Status undoAll(const std::vector<NetworkMutation>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto done = platform.undo(Context::background(), *it); !done) {
        return done;
      }
    }
    return {};
  }

  FakeNetwork machine;
  FakeNetworkProtection protection;
  // machine is passed for both system arguments; the identity names the adapter that plans,
  // applies and undos must find.
  NetworkChanges platform{machine, machine, protection, TunAdapterIdentity{"veraro0", "tun"}};
};

TEST_F(NetworkChangesTest, PlansThePeerRouteThenEachFamilyInOrder) {
  auto changes = planFor(dualStackPlan());
  ASSERT_TRUE(changes) << changes.error().text();
  // fixed is the shared tail of both interface states after the MTU. key fills the `%` in a
  // family's base with the kind, appends the extra fields and closes the object.
  const std::string fixed =
      R"("Dhcp":"Disabled","AutomaticMetric":"Disabled","Metric":5,"RouterDiscovery":"Disabled"})";
  const std::string tun4 = R"({"Kind":"%","Index":7,"Name":"veraro0","Family":"IPv4")";
  const std::string tun6 = R"({"Kind":"%","Index":7,"Name":"veraro0","Family":"IPv6")";
  const auto key = [](std::string base, std::string_view kind, std::string_view rest) {
    base.replace(base.find('%'), 1, kind);
    return base + std::string(rest) + "}";
  };
  const std::string route = R"({"Metric":5,"Protocol":"NetMgmt"})";
  const std::string expected =
      std::string(
          R"(route {"Kind":"route","Index":2,"Name":"eth0","Family":"IPv4","Prefix":"203.0.113.7/32","NextHop":"192.0.2.1"} null {"Metric":1,"Protocol":"NetMgmt"})") +
      "\n" + "interface " + key(tun4, "interface", "") + R"( {"MTU":1500,)" + fixed +
      R"( {"MTU":1400,)" + fixed + "\n" + "address " +
      key(tun4, "address", R"(,"Address":"10.8.0.2")") +
      R"( null {"Prefix":32,"SkipAsSource":false,"PrefixOrigin":"Manual"})" + "\n" + "route " +
      key(tun4, "route", R"(,"Prefix":"0.0.0.0/1","NextHop":"0.0.0.0")") + " null " + route + "\n" +
      "route " + key(tun4, "route", R"(,"Prefix":"10.8.0.0/16","NextHop":"0.0.0.0")") + " null " +
      route + "\n" + "route " +
      key(tun4, "route", R"(,"Prefix":"128.0.0.0/1","NextHop":"0.0.0.0")") + " null " + route +
      "\n" + "dns " + key(tun4, "dns", "") + R"( {"Servers":""} {"Servers":"10.8.0.53"})" + "\n" +
      "interface " + key(tun6, "interface", "") + R"( {"MTU":1500,)" + fixed + R"( {"MTU":1400,)" +
      fixed + "\n" + "address " + key(tun6, "address", R"(,"Address":"fd00:8::2")") +
      R"( null {"Prefix":128,"SkipAsSource":false,"PrefixOrigin":"Manual"})" + "\n" + "route " +
      key(tun6, "route", R"(,"Prefix":"::/1","NextHop":"::")") + " null " + route + "\n" +
      "route " + key(tun6, "route", R"(,"Prefix":"8000::/1","NextHop":"::")") + " null " + route +
      "\n" + "dns " + key(tun6, "dns", "") + R"( {"Servers":""} {"Servers":"fd00:8::53"})" + "\n";
  EXPECT_EQ(render(*changes), expected);
  // Planning only reads: the fake logs no change.
  EXPECT_TRUE(machine.changes.empty());
}

TEST_F(NetworkChangesTest, ApplyThenUndoRestoresTheSnapshotAndRepeatsAreHarmless) {
  // Taken before anything is planned, so the final undo can be compared with it.
  const std::string snapshot = machine.render();
  auto changes = planFor(dualStackPlan());
  ASSERT_TRUE(changes) << changes.error().text();

  ASSERT_TRUE(applyAll(*changes));
  // The render lists links, addresses, DNS and routes, each in text order. The tunnel adds the
  // 1400 MTU, two host addresses, both DNS lists, five routes and the peer route on eth0.
  EXPECT_EQ(machine.render(),
            "link eth0 2 veth mtu 1500\n"
            "link lo 1 - mtu 65536\n"
            "link veraro0 7 tun mtu 1400\n"
            "address eth0 192.0.2.10/24 dynamic\n"
            "address eth0 2001:db8:1::10/64 dynamic\n"
            "address veraro0 10.8.0.2/32\n"
            "address veraro0 fd00:8::2/128\n"
            "dns eth0 IPv4 192.0.2.53\n"
            "dns veraro0 IPv4 10.8.0.53\n"
            "dns veraro0 IPv6 fd00:8::53\n"
            "route 0.0.0.0/0 via 192.0.2.1 dev eth0 metric 100 Dhcp\n"
            "route 0.0.0.0/1 dev veraro0 metric 5 NetMgmt\n"
            "route 10.8.0.0/16 dev veraro0 metric 5 NetMgmt\n"
            "route 128.0.0.0/1 dev veraro0 metric 5 NetMgmt\n"
            "route 192.0.2.0/24 dev eth0 metric 100 Local\n"
            "route 2001:db8:1::/64 dev eth0 metric 256 Local\n"
            "route 203.0.113.7/32 via 192.0.2.1 dev eth0 metric 1 NetMgmt\n"
            "route 8000::/1 dev veraro0 metric 5 NetMgmt\n"
            "route ::/0 via fe80::1 dev eth0 metric 1024 RouterAdvertisement\n"
            "route ::/1 dev veraro0 metric 5 NetMgmt\n");
  // The IPv6 interface change finds the MTU the IPv4 one set.
  EXPECT_EQ(std::ranges::count(machine.changes, std::string("mtu veraro0 1400")), 1);
  // A second apply of every change must find each one already in place and log nothing new.
  const std::size_t made = machine.changes.size();
  ASSERT_TRUE(applyAll(*changes));
  EXPECT_EQ(machine.changes.size(), made);

  ASSERT_TRUE(undoAll(*changes));
  EXPECT_EQ(machine.render(), snapshot);
  const std::size_t undone = machine.changes.size();
  // A second undo likewise finds nothing to remove or restore.
  ASSERT_TRUE(undoAll(*changes));
  EXPECT_EQ(machine.changes.size(), undone);
  EXPECT_EQ(machine.render(), snapshot);
}

TEST_F(NetworkChangesTest, PeerRouteRules) {
  struct Case {
    std::string name;
    std::function<void(FakeNetwork&, IPPlan&)> setup;
    std::string first_change;  // empty: no peer route planned
  };
  // Each case changes the machine or the plan before planning. With a loopback peer, or a host
  // route to the peer already present through the same next hop (here at metric 50), the plan
  // opens with the IPv4 interface change. An on-link IPv4 peer or an IPv6 peer still gets a peer
  // route, shown by its key.
  const std::vector<Case> cases = {
      {"loopback gateway", [](FakeNetwork&, IPPlan& plan) { plan.peer = ip("127.0.0.1"); }, ""},
      {"same next hop kept",
       [](FakeNetwork& m, IPPlan&) {
         m.addRouteEntry("203.0.113.7/32", "192.0.2.1", kEth, 50, RouteOrigin::Boot);
       },
       ""},
      {"on-link peer", [](FakeNetwork&, IPPlan& plan) { plan.peer = ip("192.0.2.99"); },
       R"({"Kind":"route","Index":2,"Name":"eth0","Family":"IPv4","Prefix":"192.0.2.99/32","NextHop":"0.0.0.0"})"},
      {"IPv6 peer", [](FakeNetwork&, IPPlan& plan) { plan.peer = ip("2001:db8:9::1"); },
       R"({"Kind":"route","Index":2,"Name":"eth0","Family":"IPv6","Prefix":"2001:db8:9::1/128","NextHop":"fe80::1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own machine and subject, so the fixture's state plays no part.
    FakeNetwork fresh;
    buildMachine(fresh);
    IPPlan plan = dualStackPlan();
    c.setup(fresh, plan);
    FakeNetworkProtection unused;
    NetworkChanges subject(fresh, fresh, unused, TunAdapterIdentity{"veraro0", "tun"});
    auto changes = subject.plan(Context::background(), plan);
    ASSERT_TRUE(changes) << changes.error().text();
    // A full apply and reverse undo must still leave the machine as it was, including a host route
    // that was already there.
    if (c.first_change.empty()) {
      EXPECT_EQ(changes->front().kind, "interface");
      // Kept routes are never the transaction's: a full round leaves them.
      const std::string before = fresh.render();
      for (const auto& change : *changes) {
        ASSERT_TRUE(subject.apply(Context::background(), change));
      }
      for (auto it = changes->rbegin(); it != changes->rend(); ++it) {
        ASSERT_TRUE(subject.undo(Context::background(), *it));
      }
      EXPECT_EQ(fresh.render(), before);
    } else {
      EXPECT_EQ(changes->front().key, c.first_change);
    }
  }
}

TEST_F(NetworkChangesTest, RefusedPlans) {
  struct Case {
    std::string name;
    std::function<void(FakeNetwork&, IPPlan&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"adapter of another name", [](FakeNetwork& m, IPPlan&) { m.link("veraro0")->name = "tun9"; },
       "Unexpected Wintun adapter identity"},
      {"no link at the index",
       [](FakeNetwork&, IPPlan& plan) { plan.interface_info.interface_index = 99; },
       "Unexpected Wintun adapter identity"},
      {"another driver", [](FakeNetwork& m, IPPlan&) { m.link("veraro0")->kind = "dummy"; },
       "Unexpected VPN adapter driver"},
      {"self backend", [](FakeNetwork&, IPPlan& plan) { plan.interface_info.backend = "self"; },
       "Unexpected VPN adapter driver"},
      {"unknown backend", [](FakeNetwork&, IPPlan& plan) { plan.interface_info.backend = "tap"; },
       "Unknown driver backend"},
      {"no route to the gateway", [](FakeNetwork& m, IPPlan&) { m.route_table.clear(); },
       "No physical peer route"},
      {"gateway reached through the tunnel",
       [](FakeNetwork& m, IPPlan&) {
         // A /24 on the tunnel link with metric 0 covers the peer, so its path runs through the
         // tunnel rather than a physical link.
         m.addRouteEntry("203.0.113.0/24", std::nullopt, kTun, 0, RouteOrigin::Boot);
       },
       "No physical peer route"},
      {"host route with another next hop",
       [](FakeNetwork& m, IPPlan&) {
         // A rule sends the gateway's traffic through another table.
         m.addRouteEntry("203.0.113.7/32", "192.0.2.3", kEth, 0, RouteOrigin::Boot);
         m.path_override = HostPath{kEth, ip("192.0.2.1")};
       },
       "Conflicting peer route"},
      {"two host routes",
       [](FakeNetwork& m, IPPlan&) {
         // Two host routes with the same next hop but metrics 0 and 9. A single such route is
         // reused, as PeerRouteRules shows, but two are refused.
         m.addRouteEntry("203.0.113.7/32", "192.0.2.1", kEth, 0, RouteOrigin::Boot);
         m.addRouteEntry("203.0.113.7/32", "192.0.2.1", kEth, 9, RouteOrigin::Boot);
       },
       "Conflicting peer route"},
      {"address exists",
       [](FakeNetwork& m, IPPlan&) {
         // fd00:8::2 is already on the tunnel with prefix 64; the plan's /128 for the same address
         // is still refused as owned.
         m.address_table.push_back(NetworkAddress{kTun, ip("fd00:8::2"), 64, false, true});
       },
       "Network object already owned"},
      {"route exists",
       [](FakeNetwork& m, IPPlan&) {
         m.addRouteEntry("10.8.0.0/16", std::nullopt, kTun, 0, RouteOrigin::Kernel);
       },
       "Network object already owned"},
      {"half of a default route exists",
       [](FakeNetwork& m, IPPlan& plan) {
         // With ::/0 in the plan, an existing 8000::/1 on the tunnel counts as part of the plan's
         // object already present, because the default route is stood up as its two halves.
         plan.routes = {prefix("0.0.0.0/0"), prefix("10.8.0.0/16"), prefix("::/0")};
         m.addRouteEntry("8000::/1", std::nullopt, kTun, 5, RouteOrigin::Static);
       },
       "Network object already owned"},
      {"address twice on the link",
       [](FakeNetwork& m, IPPlan&) {
         // The same address twice on the tunnel with different prefixes, so the planner cannot
         // tell which one would be its own.
         m.address_table.push_back(NetworkAddress{kTun, ip("10.8.0.2"), 24, false, true});
         m.address_table.push_back(NetworkAddress{kTun, ip("10.8.0.2"), 32, false, true});
       },
       "Ambiguous address"},
      {"system failure",
       [](FakeNetwork& m, IPPlan&) {
         // The fake fails its next route dump with this error, and the text is passed through
         // unchanged inside the plan wrapper.
         m.fail_next.emplace("routes", Error::plain("route dump: busy"));
       },
       "route dump: busy"},
  };
  // Each case plans dualStackPlan on a new machine from buildMachine, changed only by its setup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork fresh;
    buildMachine(fresh);
    IPPlan plan = dualStackPlan();
    c.setup(fresh, plan);
    FakeNetworkProtection unused;
    NetworkChanges subject(fresh, fresh, unused, TunAdapterIdentity{"veraro0", "tun"});
    auto changes = subject.plan(Context::background(), plan);
    ASSERT_FALSE(changes);
    // Every refusal carries Code::NetworkRecovery, the `network plan:` prefix, and no change to
    // the machine.
    EXPECT_EQ(changes.error().code(), Code::NetworkRecovery);
    EXPECT_EQ(changes.error().text(), "network_needs_recovery (network plan: " + c.message + ")");
    EXPECT_TRUE(fresh.changes.empty());
  }
}

// The planned changes, looked up by what they change.
const NetworkMutation& changeOf(const std::vector<NetworkMutation>& changes, std::string_view kind,
                                std::string_view key_part) {
  // Returns the first change whose kind matches exactly and whose key contains key_part, so
  // key_part must be specific enough to pick one change; throws when none matches.
  for (const NetworkMutation& change : changes) {
    if (change.kind == kind && change.key.find(key_part) != std::string::npos) {
      return change;
    }
  }
  throw std::logic_error("no such change");
}

TEST_F(NetworkChangesTest, RefusedApplyAndUndo) {
  enum class Step { Apply, Undo };
  struct Case {
    std::string name;
    Step step;
    std::string kind, key_part;
    // Runs on the machine after the plan's changes up to the one tested
    // were applied (for an undo: including it).
    std::function<void(FakeNetwork&, NetworkMutation&)> meddle;
    std::string message;
  };
  // Each case names a change by kind and key fragment, plus the step to try. meddle may change the
  // machine or, through its second argument, the tested change itself.
  const std::vector<Case> cases = {
      {"MTU set by another owner", Step::Apply, "interface", "IPv4",
       [](FakeNetwork& m, NetworkMutation&) { m.link("veraro0")->mtu = 9000; },
       "Object changed by another owner; refusing overwrite"},
      {"route metric changed", Step::Undo, "route", "10.8.0.0/16",
       [](FakeNetwork& m, NetworkMutation&) {
         // The route's metric no longer matches the 5 recorded in the change.
         std::ranges::find(m.route_table, prefix("10.8.0.0/16"), &NetworkRoute::destination)
             ->metric = 20;
       },
       "Object changed by another owner; refusing overwrite"},
      {"DNS servers replaced", Step::Apply, "dns", "IPv4",
       [](FakeNetwork& m, NetworkMutation&) {
         // Servers are already on the tunnel before the DNS apply, where the plan recorded an
         // empty list.
         m.dns[{"veraro0", IPFamily::V4}] = {ip("9.9.9.9")};
       },
       "Object changed by another owner; refusing overwrite"},
      {"driver clamps the MTU", Step::Apply, "interface", "IPv4",
       [](FakeNetwork& m, NetworkMutation&) {
         // After the next change the fake lowers the MTU to 1300, so the readback after setting
         // 1400 does not match.
         m.after_change = [](FakeNetwork& n) { n.link("veraro0")->mtu = 1300; };
       },
       "Network readback mismatch"},
      {"adapter gone", Step::Apply, "address", "10.8.0.2",
       [](FakeNetwork& m, NetworkMutation&) { m.link("veraro0")->name = "other"; },
       "Adapter identity changed"},
      {"kind differs from the key", Step::Apply, "address", "10.8.0.2",
       [](FakeNetwork&, NetworkMutation& change) { change.kind = "route"; }, "Kind mismatch"},
      {"unknown kind", Step::Apply, "address", "10.8.0.2",
       [](FakeNetwork&, NetworkMutation& change) {
         change.kind = "firewall";
         // Seven characters is the length of `address`, so the key's Kind becomes `firewall`,
         // matching the record's kind.
         change.key.replace(change.key.find("address"), 7, "firewall");
       },
       "Unknown object kind"},
      {"empty adapter name", Step::Undo, "address", "10.8.0.2",
       [](FakeNetwork&, NetworkMutation& change) {
         // Removes the seven characters of `veraro0`, leaving an empty Name in the key.
         change.key.replace(change.key.find("veraro0"), 7, "");
       },
       "Invalid adapter identity"},
      {"system failure", Step::Apply, "route", "0.0.0.0/1",
       [](FakeNetwork& m, NetworkMutation&) {
         // The fake fails its next route add.
         m.fail_next.emplace("addRoute", Error::plain("add route: unreachable"));
       },
       "add route: unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork fresh;
    buildMachine(fresh);
    FakeNetworkProtection unused;
    NetworkChanges subject(fresh, fresh, unused, TunAdapterIdentity{"veraro0", "tun"});
    auto changes = subject.plan(Context::background(), dualStackPlan());
    ASSERT_TRUE(changes) << changes.error().text();
    // A copy, so meddling with its kind or key leaves the planned list as it was. It is matched
    // against the list before meddle runs.
    NetworkMutation tested = changeOf(*changes, c.kind, c.key_part);
    // For an apply the loop stops before the tested change. For an undo it applies the tested
    // change too, so there is something to undo.
    for (const NetworkMutation& change : *changes) {
      if (change == tested && c.step == Step::Apply) {
        break;
      }
      ASSERT_TRUE(subject.apply(Context::background(), change));
      if (change == tested) {
        break;
      }
    }
    c.meddle(fresh, tested);
    const std::string before = fresh.render();
    auto done = c.step == Step::Apply ? subject.apply(Context::background(), tested)
                                      : subject.undo(Context::background(), tested);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), std::string("network_needs_recovery (network ") +
                                       (c.step == Step::Apply ? "apply: " : "undo: ") + c.message +
                                       ")");
    // A readback mismatch is found after the change was made, so only in that case may the machine
    // differ from before.
    if (c.message != "Network readback mismatch") {
      EXPECT_EQ(fresh.render(), before);
    }
  }
}

// The gateway's usual plan: the default routes of both families and one
// other route.
IPPlan defaultRoutePlan() {
  IPPlan plan = dualStackPlan();
  plan.routes = {prefix("0.0.0.0/0"), prefix("10.8.0.0/16"), prefix("::/0")};
  return plan;
}

TEST_F(NetworkChangesTest, DefaultRouteIsOneChangeThatStandsAsItsTwoHalves) {
  // The physical default route has metric 0, lower than the tunnel's.
  std::ranges::find(machine.route_table, prefix("0.0.0.0/0"), &NetworkRoute::destination)->metric =
      0;
  // The snapshot keeps the lowered metric, which every undo below must restore.
  const std::string snapshot = machine.render();
  auto changes = planFor(defaultRoutePlan());
  ASSERT_TRUE(changes) << changes.error().text();
  // Ten changes: the peer route, five for IPv4 (interface, address, two routes, DNS) and four for
  // IPv6 (interface, address, one route, DNS). Each default route is a single change.
  ASSERT_EQ(changes->size(), 10U);
  const NetworkMutation& v4 = changeOf(*changes, "route", R"("Prefix":"0.0.0.0/0")");
  // The key names the default route itself, though the machine gets its two halves. before is null
  // because nothing of it existed.
  EXPECT_EQ(
      v4.key,
      R"({"Kind":"route","Index":7,"Name":"veraro0","Family":"IPv4","Prefix":"0.0.0.0/0","NextHop":"0.0.0.0"})");
  EXPECT_EQ(v4.before, nullptr);
  EXPECT_EQ(v4.after.dump(), R"({"Metric":5,"Protocol":"NetMgmt"})");
  EXPECT_EQ(changeOf(*changes, "route", R"("Prefix":"::/0")").before, nullptr);

  ASSERT_TRUE(applyAll(*changes));
  const std::string applied = machine.render();
  // Keeps only the route lines on veraro0 from a render.
  const auto routesOf = [](const std::string& text) {
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("route ") && line.find("veraro0") != std::string::npos) {
        out += line + "\n";
      }
    }
    return out;
  };
  EXPECT_EQ(routesOf(applied),
            "route 0.0.0.0/1 dev veraro0 metric 5 NetMgmt\n"
            "route 10.8.0.0/16 dev veraro0 metric 5 NetMgmt\n"
            "route 128.0.0.0/1 dev veraro0 metric 5 NetMgmt\n"
            "route 8000::/1 dev veraro0 metric 5 NetMgmt\n"
            "route ::/1 dev veraro0 metric 5 NetMgmt\n");
  // Everything goes into the tunnel but the gateway and the physical link's
  // own network.
  for (const auto& [host, link] :
       std::vector<std::pair<std::string, std::uint32_t>>{{"198.51.100.1", kTun},
                                                          {"255.255.255.254", kTun},
                                                          {"2001:db8:77::1", kTun},
                                                          {"203.0.113.7", kEth},
                                                          {"192.0.2.99", kEth}}) {
    auto path = machine.pathTo(ip(host));
    ASSERT_TRUE(path && *path) << host;
    EXPECT_EQ((*path)->link, link) << host;
  }
  // Re-applying leaves the render as it was after the first apply.
  ASSERT_TRUE(applyAll(*changes));
  EXPECT_EQ(machine.render(), applied);

  ASSERT_TRUE(undoAll(*changes));
  EXPECT_EQ(machine.render(), snapshot);
  const std::size_t undone = machine.changes.size();
  ASSERT_TRUE(undoAll(*changes));
  EXPECT_EQ(machine.changes.size(), undone);

  // A plan with a default route and one of its halves: the half is already
  // there when its own change comes, and both changes undone leave nothing.
  IPPlan overlapping = dualStackPlan();
  overlapping.routes = {prefix("0.0.0.0/0"), prefix("0.0.0.0/1")};
  auto both = planFor(overlapping);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_TRUE(applyAll(*both));
  // The lower half is made only once; the second change finds it already in place.
  EXPECT_EQ(routesOf(machine.render()),
            "route 0.0.0.0/1 dev veraro0 metric 5 NetMgmt\n"
            "route 128.0.0.0/1 dev veraro0 metric 5 NetMgmt\n");
  // Undoing both in reverse removes the half once and restores the snapshot.
  ASSERT_TRUE(undoAll(*both));
  EXPECT_EQ(machine.render(), snapshot);
}

// A crash or a failure between the two halves leaves one of them; the next
// apply makes only the missing one, the next undo removes only the one left.
// A half that someone else changed is refused like any route, and then
// neither half is touched.
TEST_F(NetworkChangesTest, DefaultRouteWithOneHalfMadeOrGone) {
  enum class Step { Apply, Undo };
  struct Case {
    std::string name;
    // Runs on the machine once every change of the plan is applied.
    std::function<void(FakeNetwork&)> meddle;
    Step step;
    std::string refusal;            // empty: the step succeeds
    std::vector<std::string> made;  // the step's changes of the machine
  };
  // Finds a route by destination in the machine's table; the cases use it to erase or edit one
  // half.
  const auto half = [](FakeNetwork& m, std::string_view destination) {
    return std::ranges::find(m.route_table, prefix(destination), &NetworkRoute::destination);
  };
  // The tested change is always the IPv4 default route. made lists what the fake logs during that
  // one step, since its log is cleared just before.
  const std::vector<Case> cases = {
      {"undo, upper half gone",
       [&](FakeNetwork& m) { m.route_table.erase(half(m, "128.0.0.0/1")); },
       Step::Undo,
       "",
       {"remove route 0.0.0.0/1 dev veraro0"}},
      {"undo, lower half gone",
       [&](FakeNetwork& m) { m.route_table.erase(half(m, "0.0.0.0/1")); },
       Step::Undo,
       "",
       {"remove route 128.0.0.0/1 dev veraro0"}},
      {"undo, both halves gone",
       [&](FakeNetwork& m) {
         // With both halves gone, the undo has nothing to remove and logs nothing.
         m.route_table.erase(half(m, "0.0.0.0/1"));
         m.route_table.erase(half(m, "128.0.0.0/1"));
       },
       Step::Undo,
       "",
       {}},
      {"apply, upper half missing",
       [&](FakeNetwork& m) { m.route_table.erase(half(m, "128.0.0.0/1")); },
       Step::Apply,
       "",
       {"add route 128.0.0.0/1 dev veraro0 metric 5"}},
      {"undo, upper half's metric changed",
       [&](FakeNetwork& m) { half(m, "128.0.0.0/1")->metric = 20; },
       Step::Undo,
       "Object changed by another owner; refusing overwrite",
       {}},
      {"apply, lower half missing and upper half's metric changed",
       [&](FakeNetwork& m) {
         // The lower half is gone, and the upper half's metric of 20 differs from the 5 recorded
         // at apply.
         m.route_table.erase(half(m, "0.0.0.0/1"));
         half(m, "128.0.0.0/1")->metric = 20;
       },
       Step::Apply,
       "Object changed by another owner; refusing overwrite",
       {}},
      {"undo, a second lower half",
       [](FakeNetwork& m) {
         m.addRouteEntry("0.0.0.0/1", std::nullopt, kTun, 9, RouteOrigin::Static);
       },
       Step::Undo,
       "Ambiguous route",
       {}},
  };
  // Each case starts from a new machine with the whole default-route plan applied before meddle
  // runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork fresh;
    buildMachine(fresh);
    const std::string snapshot = fresh.render();
    FakeNetworkProtection unused;
    NetworkChanges subject(fresh, fresh, unused, TunAdapterIdentity{"veraro0", "tun"});
    auto changes = subject.plan(Context::background(), defaultRoutePlan());
    ASSERT_TRUE(changes) << changes.error().text();
    for (const NetworkMutation& change : *changes) {
      ASSERT_TRUE(subject.apply(Context::background(), change));
    }
    c.meddle(fresh);
    const std::string before = fresh.render();
    // Clears the log so that made is compared with the tested step's changes alone.
    fresh.changes.clear();
    const NetworkMutation& tested = changeOf(*changes, "route", R"("Prefix":"0.0.0.0/0")");
    auto done = c.step == Step::Apply ? subject.apply(Context::background(), tested)
                                      : subject.undo(Context::background(), tested);
    EXPECT_EQ(fresh.changes, c.made);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), std::string("network_needs_recovery (network ") +
                                         (c.step == Step::Apply ? "apply: " : "undo: ") +
                                         c.refusal + ")");
      // A refusal leaves the machine as meddle left it.
      EXPECT_EQ(fresh.render(), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().text();
    // After a successful step, undoing every change in reverse must still reach the snapshot,
    // which undoes the tested change a second time.
    for (auto it = changes->rbegin(); it != changes->rend(); ++it) {
      ASSERT_TRUE(subject.undo(Context::background(), *it));
    }
    EXPECT_EQ(fresh.render(), snapshot);
  }
}

TEST_F(NetworkChangesTest, UndoOfObjectsAlreadyGoneSucceedsWithoutChange) {
  // After a restart the adapter is made again: another index, the default
  // MTU, none of the tunnel's addresses and routes.
  auto changes = planFor(dualStackPlan());
  ASSERT_TRUE(changes);
  ASSERT_TRUE(applyAll(*changes));
  // Removes everything the tunnel owned and puts veraro0 at index 12 with MTU 1500, the value
  // before the apply.
  std::erase_if(machine.address_table, [](const NetworkAddress& a) { return a.link == kTun; });
  std::erase_if(machine.route_table, [](const NetworkRoute& r) { return r.link == kTun; });
  machine.dns.erase({"veraro0", IPFamily::V4});
  machine.dns.erase({"veraro0", IPFamily::V6});
  machine.link("veraro0")->index = 12;
  machine.link("veraro0")->mtu = 1500;
  const std::size_t made = machine.changes.size();

  // The undo succeeds although the keys name index 7. With the MTU already back at 1500 and the
  // tunnel's objects gone, only the peer route on eth0 is left to remove.
  ASSERT_TRUE(undoAll(*changes));
  // Only the peer host route on the physical link was still there.
  ASSERT_EQ(machine.changes.size(), made + 1);
  EXPECT_EQ(machine.changes.back(), "remove route 203.0.113.7/32 dev eth0");
}

// A network manager that rewrites the resolver file while connected owns
// the servers from then on: the undo leaves them and does not hold the
// restore up.
TEST_F(NetworkChangesTest, UndoOfDNSThatAnotherOwnerChangedLeavesTheirs) {
  auto changes = planFor(dualStackPlan());
  ASSERT_TRUE(changes);
  ASSERT_TRUE(applyAll(*changes));
  // Both lists are rewritten by another owner; the IPv6 one still holds the tunnel's fd00:8::53,
  // next to 2001:db8::99.
  machine.dns[{"veraro0", IPFamily::V4}] = {ip("9.9.9.9")};
  machine.dns[{"veraro0", IPFamily::V6}] = {ip("2001:db8::99"), ip("fd00:8::53")};
  ASSERT_TRUE(undoAll(*changes));
  const std::vector<net::IPAddress> theirs_v4{ip("9.9.9.9")};
  const std::vector<net::IPAddress> theirs_v6{ip("2001:db8::99"), ip("fd00:8::53")};
  const auto servers = [&](IPFamily family) { return machine.dns[{"veraro0", family}]; };
  EXPECT_EQ(servers(IPFamily::V4), theirs_v4);
  EXPECT_EQ(servers(IPFamily::V6), theirs_v6);
  EXPECT_TRUE(std::ranges::none_of(machine.address_table,
                                   [](const NetworkAddress& a) { return a.link == kTun; }));
  EXPECT_TRUE(std::ranges::none_of(machine.route_table,
                                   [](const NetworkRoute& r) { return r.link == kTun; }));
}

// A link that goes away takes its addresses and routes with it (an adapter
// unplugged during a session). An undo of an address or route on a link of
// that name that is gone altogether has nothing left to do; anything else
// that needs the link is still refused.
TEST_F(NetworkChangesTest, UndoWithItsLinkGone) {
  enum class Step { Apply, Undo };
  struct Case {
    std::string name;
    std::string unplugged;  // the link removed, with its objects
    Step step;
    std::string kind, key_part;
    std::string refusal;  // empty: success without a change
    // Runs after the link was removed.
    std::function<void(FakeNetwork&)> then = nullptr;
  };
  // A new eth0 at index 9, plugged in after the old one is gone, still lets the peer route's undo
  // succeed with no change. Two links named eth0, the old one still present, give Adapter identity
  // changed.
  const std::vector<Case> cases = {
      {"peer route, physical link gone", "eth0", Step::Undo, "route", "203.0.113.7/32", ""},
      {"address, VPN link gone", "veraro0", Step::Undo, "address", "10.8.0.2", ""},
      {"IPv6 address, VPN link gone", "veraro0", Step::Undo, "address", "fd00:8::2", ""},
      {"route, VPN link gone", "veraro0", Step::Undo, "route", "10.8.0.0/16", ""},
      {"peer route, physical link gone and another one plugged in", "eth0", Step::Undo, "route",
       "203.0.113.7/32", "", [](FakeNetwork& m) { m.addLink(9, "eth1", "veth", 1500); }},
      {"peer route, another link of the same name", "eth0", Step::Undo, "route", "203.0.113.7/32",
       "", [](FakeNetwork& m) { m.addLink(9, "eth0", "veth", 1500); }},
      {"peer route, two links of the name", "", Step::Undo, "route", "203.0.113.7/32",
       "Adapter identity changed", [](FakeNetwork& m) { m.addLink(9, "eth0", "veth", 1500); }},
      {"apply of the peer route, physical link gone", "eth0", Step::Apply, "route",
       "203.0.113.7/32", "Adapter identity changed"},
      {"interface, VPN link gone", "veraro0", Step::Undo, "interface", "IPv4",
       "Adapter identity changed"},
      {"DNS, VPN link gone", "veraro0", Step::Undo, "dns", "IPv4", "Adapter identity changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNetwork fresh;
    buildMachine(fresh);
    FakeNetworkProtection unused;
    NetworkChanges subject(fresh, fresh, unused, TunAdapterIdentity{"veraro0", "tun"});
    auto changes = subject.plan(Context::background(), dualStackPlan());
    ASSERT_TRUE(changes) << changes.error().text();
    const NetworkMutation tested = changeOf(*changes, c.kind, c.key_part);
    // Only undo cases apply the plan first. The apply case tries the peer route on a machine that
    // never had the plan applied.
    if (c.step == Step::Undo) {
      for (const NetworkMutation& change : *changes) {
        ASSERT_TRUE(subject.apply(Context::background(), change));
      }
    }
    if (!c.unplugged.empty()) {
      // The index is read before removal, because the link's addresses and routes are matched by
      // index, not name.
      const std::uint32_t index = fresh.link(c.unplugged)->index;
      std::erase_if(fresh.link_table, [&](const NetworkLink& l) { return l.index == index; });
      std::erase_if(fresh.address_table, [&](const NetworkAddress& a) { return a.link == index; });
      std::erase_if(fresh.route_table, [&](const NetworkRoute& r) { return r.link == index; });
    }
    if (c.then) {
      c.then(fresh);
    }
    const std::string before = fresh.render();
    fresh.changes.clear();
    auto done = c.step == Step::Apply ? subject.apply(Context::background(), tested)
                                      : subject.undo(Context::background(), tested);
    // Whether the step succeeds or is refused, it must log no change and leave the render as it
    // was.
    EXPECT_TRUE(fresh.changes.empty());
    EXPECT_EQ(fresh.render(), before);
    if (c.refusal.empty()) {
      EXPECT_TRUE(done) << done.error().text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), std::string("network_needs_recovery (network ") +
                                         (c.step == Step::Apply ? "apply: " : "undo: ") +
                                         c.refusal + ")");
    }
  }
}

TEST_F(NetworkChangesTest, EndedContextChangesNothingAndProtectionIsPassedOn) {
  auto changes = planFor(dualStackPlan());
  ASSERT_TRUE(changes);
  // With a cancelled context, plan, apply and protect must each fail before touching the machine
  // or the protection fake.
  const Context ended = Context::withCancel(Context::background());
  ended.cancel();
  EXPECT_FALSE(platform.plan(ended, dualStackPlan()));
  auto applied = platform.apply(ended, changes->front());
  ASSERT_FALSE(applied);
  // The apply error is exactly the cancellation error, with no network_needs_recovery wrapper.
  EXPECT_EQ(applied.error().text(), contextCanceled().text());
  EXPECT_FALSE(platform.protect(ended, dualStackPlan(), ProtectionForm::Blocked));
  EXPECT_TRUE(machine.changes.empty());
  EXPECT_TRUE(protection.calls().empty());

  // Blocked then Tunnel: the fake's state shows only the last form, with the plan as its text.
  // After release it reads `released`, with three calls in total.
  ASSERT_TRUE(platform.protect(Context::background(), dualStackPlan(), ProtectionForm::Blocked));
  ASSERT_TRUE(platform.protect(Context::background(), dualStackPlan(), ProtectionForm::Tunnel));
  EXPECT_EQ(protection.state(), "tunnel " + FakeNetworkProtection::planText(dualStackPlan()));
  ASSERT_TRUE(platform.release(Context::background(), dualStackPlan()));
  EXPECT_EQ(protection.calls().size(), 3U);
  EXPECT_EQ(protection.state(), "released");
}

}  // namespace
}  // namespace veraro
