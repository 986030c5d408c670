/*
 * Runs LinuxNetworkPlatform against real kernel routes, addresses, links and a resolver file in
 * two network namespaces joined by a veth pair, each held by a NamespaceThread. Every job that
 * touches the VPN's network goes through inVPN, so that it runs inside that namespace. SetUp skips
 * without root, /dev/net/tun, the ip command or /etc/resolv.conf, and otherwise builds the
 * namespaces, the veth pair, the routes, the TUN adapter and the platform in that order. TearDown
 * releases the platform and the adapter inside the namespace before the threads are dropped. Tests
 * compare render() snapshots taken before planning, after apply and after undo, and drive
 * newDurableNetwork with NftablesProtection through connect, recovery and release.
 */
#include "service/network/linux/linux_network_platform.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "fakes/fake_network_protection.hpp"
#include "service/device/linux/tun_adapter.hpp"
#include "service/firewall/linux/nftables_protection.hpp"
#include "service/journal/durable_network.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/network/linux/namespace_thread.hpp"

namespace veraro {
namespace {

using testing::NamespaceThread;
using testing::shell;

// Written to the namespace's resolver file in SetUp. Tests compare that file with this text after
// undo, release or recovery to check it came back byte for byte.
constexpr const char* kOriginalResolver =
    "# the namespace's own resolver\n"
    "nameserver 192.0.2.53\n"
    "search example.test\n";

// Dereferences without checking, so these two helpers are only for literals known to parse.
net::IPAddress ip(std::string_view text) {
  return *net::IPAddress::parse(text);
}
net::IPPrefix prefix(std::string_view text) {
  return *net::IPPrefix::parse(text);
}

// Two namespaces joined by a veth pair: "phys0" (192.0.2.10/24,
// 2001:db8:1::10/64, default routes through the far end .1 and ::1) in the
// VPN's namespace, "peer0" in the other. The VPN's namespace also has the TUN
// adapter and its own resolver file: /etc/netns/NAME/resolv.conf mounted
// over /etc/resolv.conf, as `ip netns exec NAME` does.
class LinuxNetworkPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for network and mount namespaces";
    }
    // The stat buffer is only a place for the answers; its name has no bearing on the resolver
    // check that reuses it.
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) != 0 || !shell("ip -V")) {
      GTEST_SKIP() << "no /dev/net/tun or no ip command";
    }
    if (::stat("/etc/resolv.conf", &tun) != 0) {
      GTEST_SKIP() << "no /etc/resolv.conf to mount the namespace's resolver over";
    }
    // A random suffix keeps this run's namespace name and /etc/netns directory apart from any
    // other run's.
    auto suffix = randomHex(4);
    ASSERT_TRUE(suffix);
    name_ = "veraro-" + *suffix;
    resolver_ = std::filesystem::path("/etc/netns") / name_ / "resolv.conf";
    // Recorded before the directories are made, so that TearDown removes /etc/netns only when this
    // test created it.
    made_netns_dir_ = !std::filesystem::exists("/etc/netns");
    std::filesystem::create_directories(resolver_.parent_path());
    testing::writeFile(resolver_, kOriginalResolver);

    peer_ = std::make_unique<NamespaceThread>(NamespaceThread::Mounts::Shared);
    // Only the VPN's thread is made with Mounts::Private, and the resolver bind mount below is
    // made in that thread.
    vpn_ = std::make_unique<NamespaceThread>(NamespaceThread::Mounts::Private);
    ASSERT_EQ(peer_->failure(), "");
    ASSERT_EQ(vpn_->failure(), "");
    // An ASSERT inside a job returns from the lambda only, not from SetUp, so this flag is how
    // SetUp learns whether the whole job got through.
    bool ready = false;
    inVPN([&] {
      ASSERT_EQ(::mount(resolver_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
      // Nothing below may write the host's resolver file.
      struct stat mounted {};
      struct stat own {};
      ASSERT_EQ(::stat("/etc/resolv.conf", &mounted), 0);
      ASSERT_EQ(::stat(resolver_.c_str(), &own), 0);
      // The same device and inode show that /etc/resolv.conf now is the namespace's own file, so
      // the platform's writes reach resolver_ and not the host's file.
      ASSERT_TRUE(mounted.st_dev == own.st_dev && mounted.st_ino == own.st_ino);
      // ip link set netns takes a process id, and the peer thread's tid names the namespace that
      // thread is in; nodad lets the IPv6 address be used at once, without duplicate address
      // detection.
      ASSERT_TRUE(
          run("ip link set lo up && ip link add phys0 type veth peer name peer0 && "
              "ip link set peer0 netns " +
              std::to_string(peer_->tid()) +
              " && ip addr add 192.0.2.10/24 dev phys0 && "
              "ip -6 addr add 2001:db8:1::10/64 dev phys0 nodad && ip link set phys0 up"));
      ready = true;
    });
    ASSERT_TRUE(ready);
    ready = false;
    peer_->run([&] {
      ASSERT_TRUE(
          run("ip link set lo up && ip addr add 192.0.2.1/24 dev peer0 && "
              "ip -6 addr add 2001:db8:1::1/64 dev peer0 nodad && ip link set peer0 up"));
      ready = true;
    });
    ASSERT_TRUE(ready);
    ready = false;
    // The default routes are added only now, after both ends of the veth pair are up with their
    // subnets, so each gateway is on a subnet phys0 already reaches.
    inVPN([&] {
      ASSERT_TRUE(
          run("ip route add default via 192.0.2.1 dev phys0 && "
              "ip -6 route add default via 2001:db8:1::1 dev phys0"));
      // The adapter and the platform are opened inside the namespace, so the TUN device and the
      // platform's view of the tables are that namespace's.
      auto adapter = TunAdapter::open();
      ASSERT_TRUE(adapter) << adapter.error().text();
      adapter_ = std::move(*adapter);
      auto platform = LinuxNetworkPlatform::open(protection_);
      ASSERT_TRUE(platform) << platform.error().text();
      platform_ = std::move(*platform);
      ready = true;
    });
    ASSERT_TRUE(ready);
  }

  void TearDown() override {
    // vpn_ is null when SetUp skipped before creating it, and then there is nothing to release
    // inside the namespace.
    if (vpn_) {
      inVPN([&] {
        platform_.reset();
        if (adapter_) {
          (void)adapter_->close();
        }
        adapter_.reset();
      });
    }
    vpn_.reset();
    peer_.reset();
    // name_ stays empty when SetUp skipped before choosing it, and then no directory was made that
    // would need removing.
    if (!name_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(resolver_.parent_path(), ignored);
      if (made_netns_dir_) {
        std::filesystem::remove("/etc/netns", ignored);
      }
    }
  }

  void inVPN(const std::function<void()>& job) { vpn_->run(job); }

  // Reports a failed command with its text and returns whether it ran, so callers can also ASSERT
  // on the result.
  static bool run(const std::string& command) {
    const bool done = shell(command).has_value();
    EXPECT_TRUE(done) << command;
    return done;
  }

  // The VPN namespace's network as `ip` shows it (without the link-local
  // addresses, which are random), and its resolver file.
  static std::string render() {
    // The grep drops link-local fe80 lines, awk keeps the device, family and address or the name
    // and MTU, and sed drops the veth's @ifN suffix. A failed command renders as "(ip failed)",
    // which never equals a snapshot.
    return shell(
               "{ ip -4 route show table main; echo; ip -6 route show table main; echo; "
               "ip -o addr show | awk '{print $2, $3, $4}'; echo; "
               "ip -o link show | awk '{print $2, $4, $5}' | sed 's/@if[0-9]*//'; } | grep -v "
               "fe80; "
               "echo; "
               "cat /etc/resolv.conf")
        .value_or("(ip failed)");
  }

  IPPlan plan() const {
    IPPlan out;
    out.interface_info = adapter_->info();
    out.peer = ip("203.0.113.7");
    out.peer_port = 443;
    out.addresses = {ip("10.8.0.2"), ip("fd00:8::2")};
    // The two default routes are given as their /1 halves here, beside one narrower tunnel route.
    out.routes = {prefix("0.0.0.0/1"), prefix("10.8.0.0/16"), prefix("128.0.0.0/1"), prefix("::/1"),
                  prefix("8000::/1")};
    out.dns = {ip("10.8.0.53"), ip("fd00:8::53")};
    out.mtu = 1400;
    return out;
  }

  // Stops at the first change that fails and returns its status, leaving the changes before it
  // applied.
  Status applyAll(const std::vector<NetworkMutation>& changes) {
    for (const NetworkMutation& change : changes) {
      if (auto done = platform_->apply(Context::background(), change); !done) {
        return done;
      }
    }
    return {};
  }
  // Undoes in reverse order, so the last change made is the first one taken back.
  Status undoAll(const std::vector<NetworkMutation>& changes) {
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (auto done = platform_->undo(Context::background(), *it); !done) {
        return done;
      }
    }
    return {};
  }

  std::string name_;
  std::filesystem::path resolver_;
  bool made_netns_dir_ = false;
  testing::FakeNetworkProtection protection_;
  std::unique_ptr<NamespaceThread> peer_;
  std::unique_ptr<NamespaceThread> vpn_;
  std::unique_ptr<TunAdapter> adapter_;
  std::unique_ptr<LinuxNetworkPlatform> platform_;
};

TEST_F(LinuxNetworkPlatformTest, AppliesEveryChangeAndUndoRestoresTheSnapshot) {
  inVPN([&] {
    const std::string snapshot = render();
    // plan only computes changes; the unchanged render just after shows it alters nothing.
    auto changes = platform_->plan(Context::background(), plan());
    ASSERT_TRUE(changes) << changes.error().text();
    // The peer route, then per family the MTU, the address, the routes, DNS.
    ASSERT_EQ(changes->size(), 12U);
    EXPECT_NE(
        changes->front().key.find(
            R"(,"Name":"phys0","Family":"IPv4","Prefix":"203.0.113.7/32","NextHop":"192.0.2.1"})"),
        std::string::npos)
        << changes->front().key;
    EXPECT_EQ(render(), snapshot);

    ASSERT_TRUE(applyAll(*changes));
    const std::string applied = render();
    EXPECT_EQ(applied,
              "0.0.0.0/1 dev veraro0 proto static scope link metric 5 \n"
              "default via 192.0.2.1 dev phys0 \n"
              "10.8.0.0/16 dev veraro0 proto static scope link metric 5 \n"
              "128.0.0.0/1 dev veraro0 proto static scope link metric 5 \n"
              "192.0.2.0/24 dev phys0 proto kernel scope link src 192.0.2.10 \n"
              "203.0.113.7 via 192.0.2.1 dev phys0 proto static metric 1 \n"
              "\n"
              "2001:db8:1::/64 dev phys0 proto kernel metric 256 pref medium\n"
              "::/1 dev veraro0 proto static metric 5 pref medium\n"
              "8000::/1 dev veraro0 proto static metric 5 pref medium\n"
              "default via 2001:db8:1::1 dev phys0 metric 1024 pref medium\n"
              "\n"
              "lo inet 127.0.0.1/8\n"
              "lo inet6 ::1/128\n"
              "phys0 inet 192.0.2.10/24\n"
              "phys0 inet6 2001:db8:1::10/64\n"
              "veraro0 inet 10.8.0.2/32\n"
              "veraro0 inet6 fd00:8::2/128\n"
              "\n"
              "lo: mtu 65536\n"
              "phys0: mtu 1500\n"
              "veraro0: mtu 1400\n"
              "\n"
              "# the namespace's own resolver\n"
              // The family changed last goes first.
              "nameserver fd00:8::53\n"
              "nameserver 10.8.0.53\n"
              "search example.test\n");
    // Written in place through the mount: the namespace's own file changed.
    EXPECT_EQ(testing::readFile(resolver_),
              "# the namespace's own resolver\n"
              "nameserver fd00:8::53\n"
              "nameserver 10.8.0.53\n"
              "search example.test\n");
    // The gateway stays outside the tunnel; everything else goes in.
    EXPECT_NE(shell("ip route get 203.0.113.7").value_or("").find("via 192.0.2.1 dev phys0"),
              std::string::npos);
    // Any other address takes the tunnel through the /1 halves, since no more specific route
    // covers it.
    EXPECT_NE(shell("ip route get 198.51.100.1").value_or("").find("dev veraro0"),
              std::string::npos);
    EXPECT_NE(shell("ip -6 route get 2001:db8:77::1").value_or("").find("dev veraro0"),
              std::string::npos);

    // Applying the same changes a second time must change nothing.
    ASSERT_TRUE(applyAll(*changes));
    EXPECT_EQ(render(), applied);

    ASSERT_TRUE(undoAll(*changes));
    EXPECT_EQ(render(), snapshot);
    EXPECT_EQ(testing::readFile(resolver_), kOriginalResolver);
    // A second undo over a namespace that is already restored must succeed and also change
    // nothing.
    ASSERT_TRUE(undoAll(*changes));
    EXPECT_EQ(render(), snapshot);
  });
}

// The gateway's usual routes: a default route per family is one change,
// made as its two halves, which win by prefix length over the namespace's
// own default route although that one has metric 0 (as `ip route add
// default` makes it). The host route to the gateway still wins over them.
TEST_F(LinuxNetworkPlatformTest, DefaultRoutesGoInAsTheirHalves) {
  inVPN([&] {
    IPPlan defaults = plan();
    defaults.routes = {prefix("0.0.0.0/0"), prefix("10.8.0.0/16"), prefix("::/0")};
    const std::string snapshot = render();
    auto changes = platform_->plan(Context::background(), defaults);
    ASSERT_TRUE(changes) << changes.error().text();
    // Two fewer changes than with plan(), because here three routes are listed instead of five.
    ASSERT_EQ(changes->size(), 10U);
    const auto keyed = [&](std::string_view part) {
      return std::ranges::count_if(*changes, [&](const NetworkMutation& change) {
        return change.key.find(part) != std::string::npos;
      });
    };
    // Each /0 stays one change keyed by its own prefix with the family's unspecified next hop,
    // while the kernel below shows its two /1 halves.
    EXPECT_EQ(keyed(R"("Prefix":"0.0.0.0/0","NextHop":"0.0.0.0"})"), 1);
    EXPECT_EQ(keyed(R"("Prefix":"::/0","NextHop":"::"})"), 1);
    // No key names a half, so undo takes both halves back through the single change.
    EXPECT_EQ(keyed("/1\""), 0);

    const auto routes = [] {
      return shell(
                 "ip -4 route show table main; ip -6 route show table main | grep -v -e fe80 -e "
                 "2001:db8:1::/64")
          .value_or("(ip failed)");
    };
    ASSERT_TRUE(applyAll(*changes));
    EXPECT_EQ(routes(),
              "0.0.0.0/1 dev veraro0 proto static scope link metric 5 \n"
              "default via 192.0.2.1 dev phys0 \n"
              "10.8.0.0/16 dev veraro0 proto static scope link metric 5 \n"
              "128.0.0.0/1 dev veraro0 proto static scope link metric 5 \n"
              "192.0.2.0/24 dev phys0 proto kernel scope link src 192.0.2.10 \n"
              "203.0.113.7 via 192.0.2.1 dev phys0 proto static metric 1 \n"
              "::/1 dev veraro0 proto static metric 5 pref medium\n"
              "8000::/1 dev veraro0 proto static metric 5 pref medium\n"
              "default via 2001:db8:1::1 dev phys0 metric 1024 pref medium\n");
    for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{
             {"198.51.100.1", "dev veraro0"},
             {"203.0.113.9", "dev veraro0"},
             {"2001:db8:77::1", "dev veraro0"},
             {"203.0.113.7", "via 192.0.2.1 dev phys0"},
             {"192.0.2.99", "dev phys0"}}) {
      EXPECT_NE(shell("ip route get " + host).value_or("").find(path), std::string::npos) << host;
    }
    ASSERT_TRUE(undoAll(*changes));
    EXPECT_EQ(render(), snapshot);

    // One half gone already (the service ended between the two): undo
    // removes the other and succeeds; so does a second undo.
    for (const std::string gone :
         {"ip route del 128.0.0.0/1 dev veraro0", "ip -6 route del ::/1 dev veraro0",
          "ip route del 0.0.0.0/1 dev veraro0 && ip route del 128.0.0.0/1 dev veraro0"}) {
      SCOPED_TRACE(gone);
      ASSERT_TRUE(applyAll(*changes));
      ASSERT_TRUE(run(gone));
      ASSERT_TRUE(undoAll(*changes));
      EXPECT_EQ(render(), snapshot);
      ASSERT_TRUE(undoAll(*changes));
      EXPECT_EQ(render(), snapshot);
    }
  });
}

TEST_F(LinuxNetworkPlatformTest, PeerRouteAndOwnershipRulesOnTheRealTables) {
  struct Case {
    std::string name;
    std::string setup;    // shell commands in the VPN's namespace
    std::string peer;     // the gateway
    std::string outcome;  // the refusal, or the first change's kind
  };
  // Refusals begin with "network "; a case that plans names instead the kind of its first change,
  // so for the loopback gateway no route change comes first, while for the IPv6 gateway a route
  // still does.
  const std::vector<Case> cases = {
      {"gateway routed through the adapter", "ip route add 203.0.113.0/24 dev veraro0",
       "203.0.113.7", "network plan: No physical peer route"},
      {"no route to the gateway", "ip route del default", "203.0.113.7",
       "network plan: No physical peer route"},
      {"two host routes to the gateway",
       "ip route add 203.0.113.7 via 192.0.2.1 dev phys0 metric 7 && "
       "ip route add 203.0.113.7 via 192.0.2.2 dev phys0 metric 8",
       "203.0.113.7", "network plan: Conflicting peer route"},
      {"adapter address set by someone else", "ip addr add 10.8.0.2/32 dev veraro0", "203.0.113.7",
       "network plan: Network object already owned"},
      {"host route with the same next hop kept", "ip route add 203.0.113.7 via 192.0.2.1 metric 7",
       "203.0.113.7", "interface"},
      {"loopback gateway", "", "127.0.0.1", "interface"},
      {"IPv6 gateway", "", "2001:db8:9::1", "route"},
  };
  inVPN([&] {
    const std::string clean = render();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (!c.setup.empty()) {
        ASSERT_TRUE(run(c.setup));
      }
      const std::string before = render();
      IPPlan changed = plan();
      changed.peer = ip(c.peer);
      auto changes = platform_->plan(Context::background(), changed);
      if (c.outcome.starts_with("network ")) {
        ASSERT_FALSE(changes);
        // The platform's refusal comes back wrapped in network_needs_recovery with its reason in
        // brackets.
        EXPECT_EQ(changes.error().text(), "network_needs_recovery (" + c.outcome + ")");
      } else {
        ASSERT_TRUE(changes) << changes.error().text();
        EXPECT_EQ(changes->front().kind, c.outcome);
        // A round trip leaves whatever was there before, the kept host
        // route included.
        ASSERT_TRUE(applyAll(*changes));
        ASSERT_TRUE(undoAll(*changes));
      }
      // A refused plan leaves the tables as its setup left them; a planned one leaves them so
      // after its apply and undo.
      EXPECT_EQ(render(), before);
      // Back to the clean namespace for the next case.
      (void)shell(
          "ip route flush table main proto static; ip route flush root 203.0.113.0/24; "
          "ip addr flush dev veraro0 scope global; "
          "ip route replace default via 192.0.2.1 dev phys0");
      ASSERT_EQ(render(), clean);
    }
  });
}

TEST_F(LinuxNetworkPlatformTest, ChangesByAnotherOwnerAreNotOverwritten) {
  inVPN([&] {
    auto changes = platform_->plan(Context::background(), plan());
    ASSERT_TRUE(changes) << changes.error().text();
    // The MTU changes after planning, so the interface change no longer finds what the plan saw.
    ASSERT_TRUE(run("ip link set veraro0 mtu 1300"));
    // The peer route goes in; the interface change finds an MTU it did not
    // expect.
    ASSERT_TRUE(platform_->apply(Context::background(), (*changes)[0]));
    auto refused = platform_->apply(Context::background(), (*changes)[1]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "network_needs_recovery (network apply: Object changed by another owner; refusing "
              "overwrite)");
    // The refusal left the other owner's MTU in place.
    EXPECT_NE(render().find("veraro0: mtu 1300"), std::string::npos);
    // A route of the tunnel's changed meanwhile is not removed by undo.
    ASSERT_TRUE(run("ip link set veraro0 mtu 1500"));
    ASSERT_TRUE(applyAll(*changes));
    // The tunnel route is replaced by one with metric 20, so undo finds a route it did not make.
    ASSERT_TRUE(
        run("ip route del 10.8.0.0/16 dev veraro0 metric 5 && "
            "ip route add 10.8.0.0/16 dev veraro0 metric 20"));
    auto kept = undoAll(*changes);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(),
              "network_needs_recovery (network undo: Object changed by another owner; refusing "
              "overwrite)");
    // Undo refused and left the replaced route in the table.
    EXPECT_NE(render().find("10.8.0.0/16 dev veraro0 scope link metric 20"), std::string::npos);
  });
}

// The whole connection over the real platform and filters: the journal
// written around every change, the table of filters in both forms, and a
// disconnect that leaves the namespace as it found it.
TEST_F(LinuxNetworkPlatformTest, DurableNetworkWithTheNftablesProtection) {
  inVPN([&] {
    if (!runNftables("list ruleset")) {
      GTEST_SKIP() << "no nftables in the kernel";
    }
    const testing::TempDir state;
    NftablesProtection filters;
    auto platform = LinuxNetworkPlatform::open(filters);
    ASSERT_TRUE(platform) << platform.error().text();
    // The durable network takes the platform through a shared_ptr made from the opened one.
    auto network =
        newDurableNetwork(state.path(), std::shared_ptr<NetworkPlatform>(std::move(*platform)));
    ASSERT_TRUE(network) << network.error().text();
    const std::string snapshot = render();
    const Context ctx = Context::background();
    const auto table = [] { return runNftables("list table inet veraro").value_or(""); };

    // begin changes no address or route yet, but the filter table already drops by policy and does
    // not name the adapter.
    auto begun = (*network)->begin(ctx, plan());
    ASSERT_TRUE(begun.status) << begun.status.error().text();
    ASSERT_NE(begun.transaction, nullptr);
    EXPECT_EQ(render(), snapshot);
    EXPECT_NE(table().find("policy drop"), std::string::npos);
    EXPECT_EQ(table().find("\"veraro0\""), std::string::npos) << table();

    // configure applies the plan, and only then does the filter table name veraro0.
    ASSERT_TRUE(begun.transaction->configure(ctx, plan()));
    EXPECT_NE(render().find("veraro0 inet 10.8.0.2/32"), std::string::npos);
    EXPECT_NE(table().find("\"veraro0\""), std::string::npos) << table();
    EXPECT_TRUE((*network)->protectionConfirmed());

    ASSERT_TRUE(begun.transaction->block(ctx));
    // After block and restore the network is back to the snapshot while the table still drops by
    // policy, so traffic stays blocked until release.
    ASSERT_TRUE(begun.transaction->restore(ctx));
    EXPECT_EQ(render(), snapshot);
    EXPECT_NE(table().find("policy drop"), std::string::npos);
    // release removes the filters and the journal file, and leaves the namespace and the resolver
    // file as they were.
    ASSERT_TRUE(begun.transaction->release(ctx));
    EXPECT_EQ(runNftables("list ruleset").value_or("?"), "");
    EXPECT_FALSE(std::filesystem::exists(state.path() / "network.json"));
    EXPECT_EQ(render(), snapshot);
    EXPECT_EQ(testing::readFile(resolver_), kOriginalResolver);
    ASSERT_TRUE((*network)->close());
  });
}

// A service that stopped while connected leaves the journal; its TUN
// adapter goes with the process and is made again (under another index) at
// the next start, whose recovery undoes every change by the adapter's name.
TEST_F(LinuxNetworkPlatformTest, RecoveryAfterAStopUndoesOnTheAdapterMadeAgain) {
  inVPN([&] {
    if (!runNftables("list ruleset")) {
      GTEST_SKIP() << "no nftables in the kernel";
    }
    const testing::TempDir state;
    NftablesProtection filters;
    const std::string snapshot = render();
    const Context ctx = Context::background();
    {
      auto platform = LinuxNetworkPlatform::open(filters);
      ASSERT_TRUE(platform);
      auto network =
          newDurableNetwork(state.path(), std::shared_ptr<NetworkPlatform>(std::move(*platform)));
      ASSERT_TRUE(network);
      auto begun = (*network)->begin(ctx, plan());
      ASSERT_TRUE(begun.status);
      ASSERT_TRUE(begun.transaction->configure(ctx, plan()));
      ASSERT_TRUE((*network)->close());
    }
    const std::uint32_t old_index = adapter_->info().interface_index;
    // Closing and reopening the adapter gives the same name under a new index, which the ASSERT
    // below checks.
    ASSERT_TRUE(adapter_->close());
    adapter_.reset();
    auto adapter = TunAdapter::open();
    ASSERT_TRUE(adapter) << adapter.error().text();
    adapter_ = std::move(*adapter);
    // Indexes are handed out in turn, not reused at once.
    ASSERT_NE(adapter_->info().interface_index, old_index);

    auto platform = LinuxNetworkPlatform::open(filters);
    ASSERT_TRUE(platform);
    auto network =
        newDurableNetwork(state.path(), std::shared_ptr<NetworkPlatform>(std::move(*platform)));
    ASSERT_TRUE(network) << network.error().text();
    // Recovery from the journal undoes the first service's changes on the adapter made again, and
    // keeps the filters dropping until release.
    auto recovered = (*network)->recover(ctx);
    ASSERT_TRUE(recovered.status) << recovered.status.error().text();
    ASSERT_NE(recovered.transaction, nullptr);
    EXPECT_EQ(render(), snapshot);
    EXPECT_EQ(testing::readFile(resolver_), kOriginalResolver);
    EXPECT_NE(runNftables("list table inet veraro").value_or("").find("policy drop"),
              std::string::npos);
    ASSERT_TRUE(recovered.transaction->release(ctx));
    EXPECT_EQ(runNftables("list ruleset").value_or("?"), "");
    ASSERT_TRUE((*network)->close());
  });
}

TEST_F(LinuxNetworkPlatformTest, OpensOnlyOnATrustedStateDirectory) {
  inVPN([&] {
    const testing::TempDir state;
    // A world-writable state directory is refused with Code::Denied.
    ASSERT_EQ(::chmod(state.path().c_str(), 0777), 0);
    auto refused = openLinuxNetwork(state.path(), protection_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::Denied) << refused.error().text();
    // The refusal let go of the directory's lock.
    ASSERT_EQ(::chmod(state.path().c_str(), 0755), 0);
    auto opened = openLinuxNetwork(state.path(), protection_);
    ASSERT_TRUE(opened) << opened.error().text();
    auto begun = (*opened)->begin(Context::background(), plan());
    ASSERT_TRUE(begun.status) << begun.status.error().text();
    ASSERT_TRUE(begun.transaction->release(Context::background()));
    ASSERT_TRUE((*opened)->close());
  });
}

}  // namespace
}  // namespace veraro
