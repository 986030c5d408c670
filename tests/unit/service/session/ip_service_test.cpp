/*
 * Drives IPService through whole sessions with scripted gateway, network, device, bridge and clock
 * fakes. SessionRig builds one service, runs IPService::run on its own thread, and waits on the
 * reported status, the bridge and the clock's sleepers. Because the clock is fake, every retry
 * wait and poll wait ends only when a test advances it. The tests cover construction checks, a
 * full connect and stop, MTU choice, backoff, which failures are retried, plan changes while
 * connected, the view's region and budgets, and how disconnect treats the network transaction.
 */
#include "service/session/ip_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "product/messages.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "unit/service/session/session_fakes.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::DeviceShelf;
using testing::eventually;
using testing::FakeBridge;
using testing::FakeClock;
using testing::FakeIPNetwork;
using testing::FakeSessionGateway;
using testing::GatewayScript;
using Calls = std::vector<std::string>;

// value() assumes each literal is a valid address.
net::IPAddress ip(std::string_view text) {
  return net::IPAddress::parse(text).value();
}

// One session with its fakes; Run goes in a thread of its own.
class SessionRig {
 public:
  SessionRig() = default;
  SessionRig(const SessionRig&) = delete;
  SessionRig& operator=(const SessionRig&) = delete;
  ~SessionRig() { stop(); }

  // The 5 s poll interval is what tests advance the clock by to trigger a configuration check.
  void make() {
    auto made = IPService::create({.client = std::make_unique<FakeSessionGateway>(gateway),
                                   .network = &network,
                                   .open = devices.factory(),
                                   .clock = clock,
                                   .poll = 5s,
                                   .bridge = bridge.function()});
    ASSERT_TRUE(made) << made.error().text();
    session = *made;
  }

  void start() {
    // The service is built on first start, so fakes configured before start are already in place
    // when create runs.
    if (!session) {
      make();
    }
    // Run's result is stored under mu_ because ended reads it from the test thread.
    runner_ = std::jthread([this] {
      Status result = session->run(ctx);
      std::scoped_lock lock(mu_);
      result_ = std::move(result);
    });
  }

  // Cancels the session context and waits for Run.
  void stop() {
    // Cancelling makes run return, and joining then ensures the thread has stopped using the rig's
    // fakes before the destructor lets them go.
    ctx.cancel();
    if (runner_.joinable()) {
      runner_.join();
    }
  }

  // Run's result once it has returned (real time, at most 5 s).
  std::optional<Status> ended() {
    // The wait's own verdict is ignored. If run has not returned, result_ is still empty and the
    // caller gets nullopt.
    eventually([this] {
      std::scoped_lock lock(mu_);
      return result_.has_value();
    });
    std::scoped_lock lock(mu_);
    return result_;
  }

  [[nodiscard]] IPServiceStatus status() const { return session->serviceStatus(); }

  bool reaches(ServiceState state, std::uint64_t attempts = 1) {
    return eventually([&] {
      const IPServiceStatus now = status();
      // State and attempt count must match together, so a state left over from an earlier attempt
      // does not satisfy the wait.
      return now.State == state && now.Attempts == attempts;
    });
  }

  // Attempt `attempts` connected, its bridge running and its configuration
  // check waiting on the clock. (The bridge of an earlier attempt has
  // stopped before the next attempt starts.)
  bool connected(std::uint64_t attempts = 1) {
    // One clock waiter means the session is sleeping until its next poll, so advancing the clock
    // afterwards triggers a check.
    return reaches(ServiceState::Connected, attempts) && bridge.awaitRunning() &&
           clock->awaitWaiters(1);
  }

  // Waits until attempt `attempts` failed transiently and the session waits
  // to retry; checks that the wait lasts exactly `wait`, then lets the next
  // attempt start.
  void expectRetryAfter(std::uint64_t attempts, Clock::Duration wait) {
    SCOPED_TRACE("retry after attempt " + std::to_string(attempts));
    ASSERT_TRUE(reaches(ServiceState::Recovering, attempts));
    ASSERT_TRUE(clock->awaitWaiters(1));
    // One millisecond short of the wait must leave the session asleep, and the last millisecond
    // must start the next attempt. For a 2 s wait, 1999 ms keeps one waiter and 2000 ms begins
    // attempt attempts+1.
    clock->advance(wait - 1ms);
    EXPECT_EQ(clock->waiters(), 1U) << "the retry came early";
    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return status().Attempts == attempts + 1; }));
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<GatewayScript> gateway = std::make_shared<GatewayScript>(clock);
  FakeIPNetwork network;
  DeviceShelf devices;
  FakeBridge bridge;
  Context ctx = Context::withCancel(Context::background());
  std::shared_ptr<IPService> session;

 private:
  std::mutex mu_;
  std::optional<Status> result_;
  std::jthread runner_;
};

// Status Failure holds the user message of an error, so expected failures are compared through
// message of a bare code.
std::string text(Code code) {
  return std::string(message(Error(code)));
}

TEST(IPService, RefusesToBeBuiltWithoutItsParts) {
  FakeIPNetwork network;
  DeviceShelf devices;
  auto clock = std::make_shared<FakeClock>();
  auto gateway = std::make_shared<GatewayScript>(clock);
  // Every call returns complete parts with an empty bridge. The final create succeeds, so an empty
  // bridge is not a reason to refuse.
  const auto parts = [&] {
    return IPServiceParts{.client = std::make_unique<FakeSessionGateway>(gateway),
                          .network = &network,
                          .open = devices.factory(),
                          .clock = clock,
                          .poll = 5s,
                          .bridge = {}};
  };
  // Each case removes one required part, and each must be refused as Config.
  const std::vector<std::pair<std::string, std::function<void(IPServiceParts&)>>> cases = {
      {"no client", [](IPServiceParts& p) { p.client.reset(); }},
      {"no network", [](IPServiceParts& p) { p.network = nullptr; }},
      {"no device factory", [](IPServiceParts& p) { p.open = nullptr; }},
      {"no clock", [](IPServiceParts& p) { p.clock.reset(); }},
      {"no check interval", [](IPServiceParts& p) { p.poll = Clock::Duration::zero(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    IPServiceParts broken = parts();
    change(broken);
    const auto made = IPService::create(std::move(broken));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), Code::Config);
  }
  EXPECT_TRUE(IPService::create(parts()));
}

// The whole life of a session that connects: the gateway's address comes
// from the first stream's far end, the machine is configured once, and a
// service stop blocks and restores under a context of its own while the
// protection stays.
TEST(IPService, ConnectsAndAtServiceStopBlocksAndRestoresUnderItsOwnContext) {
  SessionRig rig;
  // The far end is an IPv4-mapped IPv6 address, but the pin and the plan peer are expected as
  // plain IPv4.
  rig.gateway->farEnd(net::SocketAddress{ip("::ffff:203.0.113.10"), 8443});
  rig.start();
  ASSERT_TRUE(rig.connected());

  const net::SocketAddress peer{ip("203.0.113.10"), 8443};
  EXPECT_EQ(rig.gateway->pins(), std::vector<net::SocketAddress>{peer});
  // Begin and configure each run once, with the same plan carrying the gateway's peer and port.
  EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure"}));
  const std::vector<IPPlan> plans = rig.network.plans();
  ASSERT_EQ(plans.size(), 2U);
  EXPECT_EQ(plans[0], plans[1]);
  EXPECT_EQ(plans[0].peer, peer.ip);
  EXPECT_EQ(plans[0].peer_port, 8443);
  // The first stream closed once the network was configured; the traffic
  // stream open.
  const auto tunnels = rig.gateway->tunnels();
  ASSERT_EQ(tunnels.size(), 2U);
  EXPECT_EQ(tunnels[0]->closes, 1);
  EXPECT_EQ(tunnels[1]->closes, 0);
  const auto devices = rig.devices.made();
  ASSERT_EQ(devices.size(), 1U);
  EXPECT_EQ(devices[0]->starts(), 1);
  EXPECT_EQ(rig.bridge.addresses(), (std::vector{ip("10.8.0.2"), ip("fd00::2")}));

  const IPServiceStatus connected = rig.status();
  EXPECT_EQ(connected.Failure, "");
  EXPECT_TRUE(connected.Protected);
  const ServiceView view = rig.session->view();
  EXPECT_EQ(view.region, "东京");
  EXPECT_EQ(view.connected_at, rig.clock->nowTime());
  EXPECT_FALSE(view.usage.has_value());

  // While run is active, a second run and an early disconnect are both refused as NetworkRecovery.
  const auto again = rig.session->run(rig.ctx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::NetworkRecovery);
  const auto early = rig.session->disconnect(Context::background());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), Code::NetworkRecovery);

  rig.ctx.cancel();
  const auto result = rig.ended();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code(), contextCanceled().code());
  EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure", "block", "restore"}));
  // Neither context the network fake recorded had ended, although rig.ctx was cancelled.
  EXPECT_EQ(rig.network.endedContexts(), (std::vector<bool>{false, false}));
  EXPECT_EQ(rig.bridge.running(), 0);
  EXPECT_GE(devices[0]->closes(), 1);
  EXPECT_EQ(tunnels[1]->closes, 1);
  const IPServiceStatus stopped = rig.status();
  // After the stop the session is Blocked, protection is still on, and the attempt count is kept.
  EXPECT_EQ(stopped.State, ServiceState::Blocked);
  EXPECT_TRUE(stopped.Protected);
  EXPECT_EQ(stopped.Attempts, 1U);
}

TEST(IPService, OpensBothStreamsAtTheSmallerOfTheGatewayAndDeviceMTU) {
  // A configuration MTU of 0 gives 1280 against a 1500 device. 1500 against 1400 gives 1400, and
  // 9000 on both sides gives 9000. 1279 and 9001 are refused before any stream opens.
  const struct {
    std::int64_t config_mtu;
    std::int64_t device_mtu;
    std::size_t stream_mtu;  // 0: refused before any stream
  } cases[] = {
      {0, 1500, 1280}, {1500, 1400, 1400}, {9000, 9000, 9000}, {1279, 1500, 0}, {9001, 9000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("configuration MTU " + std::to_string(c.config_mtu));
    SessionRig rig;
    PacketDeviceInfo info = testing::FakePacketDevice().info();
    info.mtu = c.device_mtu;
    rig.devices.info(info);
    rig.gateway->steady([&](NetworkConfig& cfg) { cfg.mtu = c.config_mtu; });
    rig.start();
    if (c.stream_mtu == 0) {
      const auto result = rig.ended();
      ASSERT_TRUE(result && !*result);
      EXPECT_EQ(result->error().code(), Code::Config);
      EXPECT_TRUE(rig.gateway->tunnels().empty());
      EXPECT_TRUE(rig.network.calls().empty());
      EXPECT_EQ(rig.status().State, ServiceState::Blocked);
      EXPECT_EQ(rig.status().Failure, text(Code::Config));
      // The device was already open when the MTU was refused, and it is closed exactly once.
      EXPECT_EQ(rig.devices.made().at(0)->closes(), 1);
      continue;
    }
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.gateway->streamMTUs(), (std::vector{c.stream_mtu, c.stream_mtu}));
    EXPECT_EQ(rig.bridge.tunnelMTU(), c.stream_mtu);
    EXPECT_EQ(rig.network.plans().at(0).mtu, static_cast<std::int64_t>(c.stream_mtu));
  }
}

// Transient failures wait 2, 4, 8, 16, then 30 seconds; the count goes on
// across a connection that worked, and a stop during a wait ends Run at once.
TEST(IPService, BacksOffWithoutResettingAndStopsAtOnceDuringAWait) {
  SessionRig rig;
  // With four failures queued, attempts 1 to 4 fail, the waits double from 2 s, and attempt 5
  // connects.
  for (int i = 0; i < 4; ++i) {
    rig.gateway->queue(fail(Code::Unavailable, "gateway down"));
  }
  rig.start();
  rig.expectRetryAfter(1, 2s);
  rig.expectRetryAfter(2, 4s);
  rig.expectRetryAfter(3, 8s);
  rig.expectRetryAfter(4, 16s);
  ASSERT_TRUE(rig.connected(5));
  // Ending the bridge ends attempt 5, and the two queued failures make attempts 6 and 7 fail.
  // Because the count was not reset, the next doubled wait of 32 s is held at 30 s.
  rig.gateway->queue(fail(Code::Unavailable, "gateway down"));
  rig.gateway->queue(fail(Code::Unavailable, "gateway down"));
  rig.bridge.end(Error::plain("tunnel reset"));
  rig.expectRetryAfter(5, 30s);
  rig.expectRetryAfter(6, 30s);

  ASSERT_TRUE(rig.reaches(ServiceState::Recovering, 7));
  ASSERT_TRUE(rig.clock->awaitWaiters(1));
  // Cancelling during the wait after attempt 7 ends run with no further attempt. Block and restore
  // ran once, for the only attempt that configured the network.
  rig.ctx.cancel();
  const auto result = rig.ended();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(rig.status().State, ServiceState::Blocked);
  EXPECT_EQ(rig.status().Attempts, 7U);
  EXPECT_TRUE(rig.status().Protected);
  EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure", "block", "restore"}));
}

// How the end of an attempt is classified: retried after a wait (the session
// "recovering") or the end of the session ("blocked"), and what the network
// went through.
TEST(IPService, RetriesOnlyTransientFailuresAndNeverANetworkFailure) {
  // before sets up the fakes ahead of start. connected, when set, runs once attempt 1 is
  // connected. Retried cases must reach Recovering, while the others must end run Blocked with an
  // error carrying code.
  struct Case {
    std::string name;
    std::function<void(SessionRig&)> before;
    // Ends the connected phase; none: the attempt fails before it.
    std::function<void(SessionRig&)> connected;
    bool retried;
    Code code;  // of the final error when not retried
    Calls calls;
  };
  // untouched means the attempt failed before begin. restored means the network was configured,
  // then blocked and restored.
  const Calls untouched;
  const Calls restored{"begin", "configure", "block", "restore"};
  const auto nothing = [](SessionRig&) {};
  // Auth is retried only with a resumable identity session. A missing IP service, a plan that
  // changes between refreshes and a device read error are transient. Bridge refusals and every
  // network failure end the session.
  const std::vector<Case> cases = {
      {"gateway unreachable",
       [](SessionRig& r) { r.gateway->queue(fail(Code::Unavailable, "down")); }, nullptr, true,
       Code::None, untouched},
      {"session expired, identity session stored",
       [](SessionRig& r) {
         r.gateway->resumable(true);
         r.gateway->queue(fail(Code::Auth, "expired"));
       },
       nullptr, true, Code::None, untouched},
      {"session expired, no identity session",
       [](SessionRig& r) { r.gateway->queue(fail(Code::Auth, "expired")); }, nullptr, false,
       Code::Auth, untouched},
      {"no usable budget", [](SessionRig& r) { r.gateway->queue(fail(Code::Quota, "spent")); },
       nullptr, false, Code::Quota, untouched},
      {"device does not open",
       [](SessionRig& r) { r.devices.failOpen(Error::plain("no adapter")); }, nullptr, false,
       Code::Driver, untouched},
      {"far end not a TCP address", [](SessionRig& r) { r.gateway->farEnd(std::nullopt); }, nullptr,
       false, Code::Config, untouched},
      {"gateway offers no IP service",
       [](SessionRig& r) { r.gateway->steady([](NetworkConfig& c) { c.ip_available = false; }); },
       nullptr, true, Code::None, untouched},
      {"begin records its journal late",
       [](SessionRig& r) { r.network.beginGives(FakeIPNetwork::BeginResult::TransactionAndError); },
       nullptr,
       false,
       Code::NetworkRecovery,
       {"begin", "block", "restore"}},
      {"device does not start",
       [](SessionRig& r) { r.devices.failStart(Error::plain("ring")); },
       nullptr,
       false,
       Code::Driver,
       {"begin", "block", "restore"}},
      {"configure fails on an unreachable gateway",
       [](SessionRig& r) {
         r.network.failCall(
             "configure",
             Error(Code::NetworkRecovery).wrap(Error(Code::Unavailable, "script timed out")));
       },
       nullptr,
       false,
       Code::NetworkRecovery,
       {"begin", "configure", "block", "restore"}},
      {"plan differs between the two refreshes",
       [](SessionRig& r) {
         // The queued first refresh gives the usual network, and every later one a different DNS
         // server, so the two refreshes of one attempt disagree.
         r.gateway->queue(SessionRefresh{testing::sessionNetwork(r.clock->nowTime()), {}});
         r.gateway->steady([](NetworkConfig& c) { c.dns = {"10.8.0.54"}; });
       },
       nullptr, true, Code::None, restored},
      {"bridge refuses a packet", nothing,
       [](SessionRig& r) { r.bridge.end(Error(Code::Denied, "spoofed source")); }, false,
       Code::Denied, restored},
      {"bridge refuses the addresses", nothing,
       [](SessionRig& r) { r.bridge.end(Error(Code::Config, "bad address")); }, false, Code::Config,
       restored},
      {"device read fails", nothing,
       [](SessionRig& r) { r.bridge.end(Error(Code::Driver, "TUN adapter: read")); }, true,
       Code::None, restored},
      {"session expires while connected, identity session stored",
       [](SessionRig& r) { r.gateway->resumable(true); },
       [](SessionRig& r) {
         r.gateway->queue(fail(Code::Auth, "expired"));
         // Advancing by the poll interval triggers the check that meets the expired session.
         r.clock->advance(5s);
       },
       true, Code::None, restored},
      {"restore fails after a tunnel reset",
       [](SessionRig& r) { r.network.failCall("restore", Error(Code::NetworkRecovery, "route")); },
       [](SessionRig& r) { r.bridge.end(Error::plain("tunnel reset")); }, false,
       Code::NetworkRecovery, restored},
      {"block fails after a tunnel reset",
       [](SessionRig& r) { r.network.failCall("block", Error(Code::NetworkRecovery, "filter")); },
       [](SessionRig& r) { r.bridge.end(Error::plain("tunnel reset")); },
       false,
       Code::NetworkRecovery,
       {"begin", "configure", "block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    c.before(rig);
    rig.start();
    if (c.connected) {
      ASSERT_TRUE(rig.connected());
      c.connected(rig);
    }
    // Retried cases report Unavailable's message whatever the underlying code was.
    if (c.retried) {
      ASSERT_TRUE(rig.reaches(ServiceState::Recovering));
      EXPECT_EQ(rig.status().Failure, text(Code::Unavailable));
      EXPECT_TRUE(rig.clock->awaitWaiters(1));
    } else {
      const auto result = rig.ended();
      ASSERT_TRUE(result && !*result);
      EXPECT_TRUE(result->error().is(c.code)) << result->error().text();
      EXPECT_EQ(rig.status().State, ServiceState::Blocked);
      EXPECT_EQ(rig.status().Failure, std::string(message(result->error())));
      EXPECT_EQ(rig.status().Attempts, 1U);
    }
    EXPECT_EQ(rig.network.calls(), c.calls);
    // Whatever the outcome, each device is closed and each stream is closed exactly once.
    for (const auto& device : rig.devices.made()) {
      EXPECT_GE(device->closes(), 1);
    }
    for (const auto& tunnel : rig.gateway->tunnels()) {
      EXPECT_EQ(tunnel->closes, 1);
    }
  }
}

TEST(IPService, BeginWithoutATransactionLeavesTheSessionUnrecovered) {
  SessionRig rig;
  // Begin returns neither a transaction nor an error. Protection stays off, and later disconnects
  // and runs are refused without touching the network again.
  rig.network.beginGives(FakeIPNetwork::BeginResult::Nothing);
  rig.start();
  const auto result = rig.ended();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().code(), Code::NetworkRecovery);
  EXPECT_EQ(rig.status().State, ServiceState::Blocked);
  EXPECT_EQ(rig.status().Failure, text(Code::NetworkRecovery));
  EXPECT_FALSE(rig.status().Protected);
  EXPECT_EQ(rig.network.calls(), (Calls{"begin"}));

  for (int i = 0; i < 2; ++i) {
    const auto refused = rig.session->disconnect(Context::background());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::NetworkRecovery);
  }
  const auto rerun = rig.session->run(Context::background());
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().code(), Code::NetworkRecovery);
  EXPECT_EQ(rig.network.calls(), (Calls{"begin"}));
}

// A plan that differs in anything the machine is configured with reconnects
// (and reuses the transaction); the route list's regions only change the view.
TEST(IPService, ReconnectsWhenThePlanChangesWhileConnected) {
  // Each case changes one field of the steady configuration after connecting, and the 5 s advance
  // makes the session notice it.
  const struct {
    std::string name;
    std::function<void(NetworkConfig&)> change;
    bool reconnects;
  } cases[] = {
      {"routes",
       [](NetworkConfig& c) {
         c.ip_routes = {"0.0.0.0/1", "128.0.0.0/1", "::/0"};
       },
       true},
      {"DNS servers",
       [](NetworkConfig& c) {
         c.dns = {"10.8.0.54", "fd00::53"};
       },
       true},
      {"addresses", [](NetworkConfig& c) { c.ipv4 = "10.8.0.3"; }, true},
      {"MTU", [](NetworkConfig& c) { c.mtu = 1400; }, true},
      {"region", [](NetworkConfig& c) { c.routes[0].region = "大阪"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.start();
    ASSERT_TRUE(rig.connected());
    const Time connectedAt = rig.session->view().connected_at;
    rig.gateway->steady(c.change);
    rig.clock->advance(5s);
    // A region change only updates the view. The state stays Connected, updated_at moves to now,
    // connected_at is kept, and the network sees no further call.
    if (!c.reconnects) {
      ASSERT_TRUE(rig.clock->awaitWaiters(1));
      EXPECT_EQ(rig.status().State, ServiceState::Connected);
      const ServiceView view = rig.session->view();
      EXPECT_EQ(view.region, "大阪");
      EXPECT_EQ(view.updated_at, rig.clock->nowTime());
      EXPECT_EQ(view.connected_at, connectedAt);
      EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure"}));
      continue;
    }
    // Every other change ends attempt 1 as transient, with a 2 s retry and then configure again
    // without a new begin.
    rig.expectRetryAfter(1, 2s);
    ASSERT_TRUE(rig.connected(2));
    EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure", "block", "restore", "configure"}));
    const std::vector<IPPlan> plans = rig.network.plans();
    EXPECT_NE(plans.at(1), plans.at(2));
    EXPECT_EQ(rig.session->view().connected_at, connectedAt);
  }
}

TEST(IPService, ViewShowsTheRegionOfTheEndpointAndAtMostEightIPBudgets) {
  const std::string endpoint = "vpn.example.test:443";
  // The region comes from a route whose endpoint equals the configured one exactly, so port 4430
  // does not match. The first non-empty match is used, a 128-byte region is kept, and 129 bytes
  // give a different fallback text.
  const struct {
    std::string name;
    std::vector<Route> routes;
    std::string region;
  } cases[] = {
      {"no route of the endpoint",
       {testing::regionRoute("vpn.example.test:4430", "东京")},
       "默认线路"},
      {"128 bytes", {testing::regionRoute(endpoint, std::string(128, 'r'))}, std::string(128, 'r')},
      {"129 bytes", {testing::regionRoute(endpoint, std::string(129, 'r'))}, "当前线路"},
      {"empty region, no later match",
       {testing::regionRoute(endpoint, ""), testing::regionRoute("other:443", "大阪")},
       "默认线路"},
      {"empty region, a later match",
       {testing::regionRoute(endpoint, ""), testing::regionRoute(endpoint, "首尔")},
       "首尔"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.gateway->steady([&](NetworkConfig& cfg) { cfg.routes = c.routes; });
    rig.start();
    ASSERT_TRUE(rig.connected());
    EXPECT_EQ(rig.session->view().region, c.region);
  }

  SessionRig rig;
  std::vector<Budget> budgets;
  // The list runs b0, p0, b1, b2, b3, b4, p4 and so on, 15 entries in all, so budgets[2] is b1.
  // Proxy entries are dropped, and the view keeps eight IP budgets in order and flags truncation.
  for (int i = 0; i < 12; ++i) {
    budgets.push_back(testing::ipBudget("b" + std::to_string(i)));
    if (i % 4 == 0) {
      Budget other = testing::ipBudget("p" + std::to_string(i));
      other.mode = "proxy";
      budgets.push_back(other);
    }
  }
  // A 65-byte period is replaced by a fallback text, while 64 bytes is kept.
  budgets[0].period = std::string(65, 'p');
  budgets[2].period = std::string(64, 'p');
  budgets.back().mode = "IP";
  rig.gateway->steady([](NetworkConfig&) {}, budgets);
  rig.start();
  ASSERT_TRUE(rig.connected());
  const ServiceView view = rig.session->view();
  ASSERT_TRUE(view.usage.has_value());
  ASSERT_EQ(view.usage->size(), 8U);
  EXPECT_TRUE(view.usage_truncated);
  EXPECT_EQ(view.usage->at(0).period, "当前周期");
  EXPECT_EQ(view.usage->at(1).period, std::string(64, 'p'));
  for (std::size_t i = 0; i < view.usage->size(); ++i) {
    const Budget& kept = view.usage->at(i);
    EXPECT_EQ(kept.mode, "ip");
    EXPECT_EQ(kept.id, "");
    EXPECT_EQ(kept.node_id, "");
    EXPECT_EQ(kept.account_id, "");
    EXPECT_EQ(kept.limit, 1000);
  }
}

TEST(IPService, DisconnectBeforeAnyTransactionResetsTheStatus) {
  SessionRig rig;
  // An MTU of 1279 is refused before begin, so there is no transaction, and disconnect only resets
  // the status without calling the network.
  rig.gateway->steady([](NetworkConfig& c) { c.mtu = 1279; });
  rig.start();
  ASSERT_TRUE(rig.ended());
  ASSERT_EQ(rig.status().State, ServiceState::Blocked);
  ASSERT_TRUE(rig.session->disconnect(Context::background()));
  const IPServiceStatus reset = rig.status();
  EXPECT_EQ(reset.State, ServiceState::Idle);
  EXPECT_EQ(reset.Failure, "");
  EXPECT_EQ(reset.Attempts, 0U);
  EXPECT_FALSE(reset.Protected);
  EXPECT_TRUE(rig.network.calls().empty());
}

// A failed release keeps the transaction and the protection; the disconnect
// is repeated until it succeeds. The view outlives it.
TEST(IPService, DisconnectKeepsTheTransactionUntilReleaseSucceeds) {
  SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.connected());
  // Stopping first runs the stop's block and restore, and only then is release made to fail.
  rig.stop();
  rig.network.failCall("release", Error(Code::NetworkRecovery, "filters"));

  const auto failed = rig.session->disconnect(Context::background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(Code::NetworkRecovery));
  EXPECT_TRUE(rig.status().Protected);
  EXPECT_EQ(rig.status().State, ServiceState::Blocked);
  const auto rerun = rig.session->run(Context::background());
  ASSERT_FALSE(rerun);
  EXPECT_EQ(rerun.error().code(), Code::NetworkRecovery);

  rig.network.failCall("release", std::nullopt);
  ASSERT_TRUE(rig.session->disconnect(Context::background()));
  // Each disconnect blocks and restores before release. After the stop's pair come block, restore
  // and a failed release, then the same three again with success.
  EXPECT_EQ(rig.network.calls(), (Calls{"begin", "configure", "block", "restore", "block",
                                        "restore", "release", "block", "restore", "release"}));
  const IPServiceStatus reset = rig.status();
  EXPECT_FALSE(reset.Protected);
  EXPECT_EQ(reset.State, ServiceState::Idle);
  EXPECT_EQ(reset.Attempts, 0U);
  // The view keeps the connection's region after the status is reset.
  EXPECT_EQ(rig.session->view().region, "东京");
}

}  // namespace
}  // namespace veraro
