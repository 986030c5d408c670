#include "service/session/ip_service.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "product/messages.hpp"
#include "service/bridge/ip_bridge.hpp"
#include "service/bridge/ip_plan.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSessionMode = "ip";
constexpr std::size_t kMaxViewBudgets = 8;
constexpr std::size_t kMaxRegionBytes = 128;
constexpr std::size_t kMaxPeriodBytes = 64;
constexpr std::string_view kDefaultRegion = "默认线路";
constexpr std::string_view kLongRegion = "当前线路";
constexpr std::string_view kLongPeriod = "当前周期";
// Blocking and undoing at the end of an attempt get their own bound, so that
// a stopping service still leaves the machine blocked and restored.
constexpr Clock::Duration kCleanupBound = 120s;

// The wait before retry n (counted from 1): 2, 4, 8, 16 seconds, then 30.
Clock::Duration retryDelay(std::uint64_t n) {
  if (n >= 5) {
    return 30s;
  }
  return std::chrono::seconds(std::int64_t{1} << n);
}

Error contextError(const Context& ctx) {
  return ctx.err().value_or(contextCanceled());
}

// A cause that the session retries keeps its text but not its catalogue
// codes, so that the state shows the gateway's unavailability rather than
// what the cause happened to wrap (a device read error, an expired session).
Error transient(std::string_view what, const Error& cause) {
  return Error(Code::Unavailable, std::string(what) + ": " + cause.text());
}

// Whether Run tries again after an attempt ended with `failure`. A network
// transaction failure never is: the machine's state must be looked at first.
bool retried(const Error& failure) {
  return failure.is(Code::Unavailable) && !failure.is(Code::NetworkRecovery);
}

// The gateway address as the plan takes it: an IPv4-mapped address in its
// IPv4 form.
net::IPAddress unmapped(const net::IPAddress& ip) {
  if (!net::isV4Mapped(ip)) {
    return ip;
  }
  return net::IPAddress::v4({ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]});
}

// One endpoint of an attempt (the device or a tunnel stream), closed at most
// once by the session, which keeps the close's result for the attempt's end.
// Used by the attempt's thread only; the bridge closes the endpoint itself.
template <class T>
class AttemptEnd {
 public:
  AttemptEnd() = default;
  AttemptEnd(const AttemptEnd&) = delete;
  AttemptEnd& operator=(const AttemptEnd&) = delete;
  ~AttemptEnd() { (void)close(); }

  void reset(std::unique_ptr<T> end) {
    (void)close();
    end_ = std::move(end);
    closed_ = false;
    result_ = {};
  }
  [[nodiscard]] T* get() const { return end_.get(); }
  T* operator->() const { return end_.get(); }

  Status close() {
    if (end_ && !closed_) {
      closed_ = true;
      result_ = end_->close();
    }
    return result_;
  }

 private:
  std::unique_ptr<T> end_;
  bool closed_ = false;
  Status result_;
};

// The bridge's result: one slot, filled once by the bridge task. Looking at
// it leaves it there for the attempt's way out.
class BridgeOutcome {
 public:
  void put(Status result) {
    {
      std::scoped_lock lock(mu_);
      result_ = std::move(result);
    }
    delivered_.cancel();
  }
  [[nodiscard]] std::optional<Status> peek() const {
    std::scoped_lock lock(mu_);
    return result_;
  }
  // Ends (is cancelled) once the result is there.
  [[nodiscard]] const Context& delivered() const { return delivered_; }

 private:
  mutable std::mutex mu_;
  std::optional<Status> result_;
  Context delivered_ = Context::withCancel(Context::background());
};

// The endpoints of one attempt: the packet device, the first tunnel stream
// (which finds the gateway's address) and the traffic stream.
struct AttemptEnds {
  AttemptEnd<ServicePacketDevice> device;
  AttemptEnd<SessionTunnel> probe;
  AttemptEnd<SessionTunnel> traffic;

  // Closes what is still open; the failed closes joined, if any.
  std::optional<Error> close() {
    std::vector<Error> failed;
    for (Status closed : {device.close(), probe.close(), traffic.close()}) {
      if (!closed) {
        failed.push_back(std::move(closed.error()));
      }
    }
    if (failed.empty()) {
      return std::nullopt;
    }
    Error joined = Error::plain("close the packet device and the tunnel streams");
    for (Error& cause : failed) {
      joined = std::move(joined).wrap(std::move(cause));
    }
    return joined;
  }
};

// What an attempt holds once the network is planned.
struct AttemptPlan {
  PacketDeviceInfo info;
  std::size_t stream_mtu = 0;
  IPPlan plan;
};

}  // namespace

struct IPService::State {
  explicit State(IPServiceParts parts)
      : client(std::move(parts.client)),
        ipNetwork(parts.network),
        open(std::move(parts.open)),
        clock(std::move(parts.clock)),
        poll(parts.poll),
        bridge(parts.bridge ? std::move(parts.bridge) : PacketBridge(bridgeIP)) {}

  Error runAttempts(const Context& ctx);
  Error attempt(const Context& ctx);
  Result<AttemptPlan> plan(const Context& ctx, const SessionRefresh& first, AttemptEnds& ends);
  Result<IPNetworkTransaction*> transaction(const Context& ctx, const IPPlan& plan,
                                            std::optional<Error>& beginFailure);
  Error connect(const Context& ctx, IPNetworkTransaction& tx, const AttemptPlan& planned,
                AttemptEnds& ends);
  Error bridgeAndWatch(const Context& ctx, const AttemptPlan& planned, AttemptEnds& ends);
  Error watch(const Context& ctx, const BridgeOutcome& outcome, const AttemptPlan& planned);
  Error finish(Error failure, IPNetworkTransaction& tx, AttemptEnds& ends);
  // The plan for a later configuration; it must equal the attempt's plan.
  Status samePlan(const AttemptPlan& planned, const NetworkConfig& network,
                  std::string_view when) const;
  // An expired session that the next refresh signs in again is retried.
  Error resumable(Error failure) const;

  void setState(ServiceState word, const std::optional<Error>& failure);
  void updateView(const std::vector<Budget>& budgets, const NetworkConfig& network);

  const std::unique_ptr<SessionGateway> client;
  IPNetwork* const ipNetwork;
  const IPDeviceFactory open;
  const std::shared_ptr<const Clock> clock;
  const Clock::Duration poll;
  const PacketBridge bridge;

  // Guards the fields below; never held across a gateway, device or network
  // call.
  mutable std::mutex mu;
  IPServiceStatus status;
  bool running = false;
  bool disconnecting = false;
  // A transaction could not be started and nothing is known about the
  // machine's state: set once, never cleared.
  bool unrecovered = false;
  // From the first successful begin until a successful disconnect.
  IPNetworkTransaction* held = nullptr;
  const ProtectionReport* protection = nullptr;
  ServiceView view;
};

IPService::IPService(IPServiceParts parts) : state_(std::make_shared<State>(std::move(parts))) {}

Result<std::shared_ptr<IPService>> IPService::create(IPServiceParts parts) {
  if (!parts.client || parts.network == nullptr || !parts.open) {
    return fail(Code::Config, "IP session: no gateway client, network or device factory");
  }
  if (!parts.clock || parts.poll <= Clock::Duration::zero()) {
    return fail(Code::Config, "IP session: no clock or no configuration check interval");
  }
  return std::shared_ptr<IPService>(new IPService(std::move(parts)));
}

Status IPService::run(const Context& ctx) {
  State& s = *state_;
  {
    std::scoped_lock lock(s.mu);
    if (s.running || s.disconnecting || s.unrecovered || s.held != nullptr) {
      return fail(Code::NetworkRecovery,
                  "IP session: the session is running, disconnecting or holds the network");
    }
    s.running = true;
  }
  Error ended = s.runAttempts(ctx);
  std::scoped_lock lock(s.mu);
  s.running = false;
  s.status.State = ServiceState::Blocked;
  s.status.Failure = std::string(message(ended));
  return fail(std::move(ended));
}

Error IPService::State::runAttempts(const Context& ctx) {
  // Never reset: after five failed attempts every retry waits 30 seconds,
  // even when connections succeeded in between.
  std::uint64_t retries = 0;
  while (true) {
    if (ctx.done()) {
      return contextError(ctx);
    }
    setState(ServiceState::Connecting, std::nullopt);
    {
      std::scoped_lock lock(mu);
      ++status.Attempts;
    }
    Error failure = attempt(ctx);
    if (ctx.done()) {
      return contextError(ctx).wrap(std::move(failure));
    }
    failure = resumable(std::move(failure));
    if (!retried(failure)) {
      return failure;
    }
    setState(ServiceState::Recovering, failure);
    ++retries;
    if (!clock->waitFor(ctx, retryDelay(retries))) {
      return contextError(ctx);
    }
  }
}

Error IPService::State::resumable(Error failure) const {
  if (failure.is(Code::Auth) && !failure.is(Code::NetworkRecovery) && client->canResume()) {
    return transient("the gateway session ended and is signed in again", failure);
  }
  return failure;
}

Error IPService::State::attempt(const Context& ctx) {
  auto first = client->refreshSession(ctx, SessionUpkeep::Maintain, kSessionMode);
  if (!first) {
    return first.error();
  }
  AttemptEnds ends;
  auto planned = plan(ctx, *first, ends);
  if (!planned) {
    return planned.error();
  }
  std::optional<Error> beginFailure;
  auto tx = transaction(ctx, planned->plan, beginFailure);
  if (!tx) {
    return tx.error();
  }
  // From here on the attempt ends with the machine blocked and restored.
  Error failure = beginFailure ? Error(Code::NetworkRecovery, "IP session: begin the network")
                                     .wrap(std::move(*beginFailure))
                               : connect(ctx, **tx, *planned, ends);
  return finish(std::move(failure), **tx, ends);
}

Result<AttemptPlan> IPService::State::plan(const Context& ctx, const SessionRefresh& first,
                                           AttemptEnds& ends) {
  auto opened = open();
  if (!opened || !*opened) {
    Error refused(Code::Driver, "IP session: open the packet device");
    return fail(opened ? std::move(refused) : std::move(refused).wrap(opened.error()));
  }
  ends.device.reset(std::move(*opened));

  const std::int64_t mtu = first.network.mtu == 0 ? kDefaultPlanMTU : first.network.mtu;
  if (mtu < static_cast<std::int64_t>(kMinTunnelMTU) ||
      mtu > static_cast<std::int64_t>(kMaxTunnelMTU)) {
    return fail(Code::Config,
                "IP session: the gateway's MTU " + std::to_string(mtu) + " is outside 1280-9000");
  }
  AttemptPlan planned;
  planned.info = ends.device->info();
  planned.stream_mtu =
      static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(mtu, planned.info.mtu)));

  auto probe = client->openIP(ctx, planned.stream_mtu);
  if (!probe) {
    return fail(probe.error());
  }
  ends.probe.reset(std::move(*probe));

  const std::optional<net::SocketAddress> far = ends.probe->farEnd();
  if (!far) {
    return fail(Code::Config, "IP session: the tunnel stream has no TCP far end");
  }
  const net::SocketAddress peer{unmapped(far->ip), far->port};

  auto plan = planIPNetwork(planned.info, first.network, peer.ip, clock->nowTime());
  if (!plan) {
    return fail(plan.error());
  }
  planned.plan = std::move(*plan);
  planned.plan.peer_port = peer.port;

  if (auto pinned = client->pinGatewayPeer(peer); !pinned) {
    return fail(pinned.error());
  }
  return planned;
}

Result<IPNetworkTransaction*> IPService::State::transaction(const Context& ctx, const IPPlan& plan,
                                                            std::optional<Error>& beginFailure) {
  {
    std::scoped_lock lock(mu);
    if (held != nullptr) {
      return held;
    }
  }
  NetworkTransactionStart started = ipNetwork->begin(ctx, plan);
  std::scoped_lock lock(mu);
  if (started.transaction == nullptr) {
    unrecovered = true;
    Error refused(Code::NetworkRecovery, "IP session: begin the network");
    return fail(started.status ? std::move(refused)
                               : std::move(refused).wrap(std::move(started.status.error())));
  }
  held = started.transaction;
  protection = dynamic_cast<const ProtectionReport*>(held);
  if (!started.status) {
    beginFailure = std::move(started.status.error());
  }
  return held;
}

Error IPService::State::connect(const Context& ctx, IPNetworkTransaction& tx,
                                const AttemptPlan& planned, AttemptEnds& ends) {
  {
    std::scoped_lock lock(mu);
    status.Protected = true;
  }
  if (auto started = ends.device->start(); !started) {
    return Error(Code::Driver, "IP session: start the packet device").wrap(started.error());
  }
  if (auto configured = tx.configure(ctx, planned.plan); !configured) {
    return Error(Code::NetworkRecovery, "IP session: configure the network")
        .wrap(configured.error());
  }
  (void)ends.probe.close();

  auto second = client->refreshSession(ctx, SessionUpkeep::Maintain, kSessionMode);
  if (!second) {
    return second.error();
  }
  if (auto same = samePlan(planned, second->network, "while connecting"); !same) {
    return same.error();
  }
  auto traffic = client->openIP(ctx, planned.stream_mtu);
  if (!traffic) {
    return traffic.error();
  }
  ends.traffic.reset(std::move(*traffic));

  setState(ServiceState::Connected, std::nullopt);
  updateView(second->budgets, second->network);
  return bridgeAndWatch(ctx, planned, ends);
}

Error IPService::State::bridgeAndWatch(const Context& ctx, const AttemptPlan& planned,
                                       AttemptEnds& ends) {
  const Context bridgeCtx = Context::withCancel(ctx);
  BridgeOutcome outcome;
  std::jthread task([&] {
    outcome.put(bridge(bridgeCtx, ends.traffic.get(), ends.device.get(), planned.plan.addresses));
  });
  Error failure = watch(ctx, outcome, planned);
  // The bridge's blocked reads end when its endpoints close.
  bridgeCtx.cancel();
  (void)ends.device.close();
  (void)ends.traffic.close();
  task.join();
  return failure;
}

Error IPService::State::watch(const Context& ctx, const BridgeOutcome& outcome,
                              const AttemptPlan& planned) {
  const Context wake = Context::withCancel(ctx);
  const Context::Registration bridgeEnded = outcome.delivered().onCancel([wake] { wake.cancel(); });
  Clock::TimePoint nextCheck = clock->now() + poll;
  while (true) {
    const bool due = clock->waitUntil(wake, nextCheck);
    if (ctx.done()) {
      return contextError(ctx);
    }
    if (const std::optional<Status> ended = outcome.peek()) {
      if (*ended) {
        return Error(Code::Unavailable, "IP session: the packet bridge ended");
      }
      if (ended->error().is(Code::Denied) || ended->error().is(Code::Config)) {
        return ended->error();
      }
      return transient("IP session: the packet bridge ended", ended->error());
    }
    if (!due) {
      continue;
    }
    auto refreshed = client->refreshSession(ctx, SessionUpkeep::Maintain, kSessionMode);
    if (!refreshed) {
      return refreshed.error();
    }
    if (auto same = samePlan(planned, refreshed->network, "while connected"); !same) {
      return same.error();
    }
    updateView(refreshed->budgets, refreshed->network);
    nextCheck = clock->now() + poll;
  }
}

Status IPService::State::samePlan(const AttemptPlan& planned, const NetworkConfig& network,
                                  std::string_view when) const {
  auto again = planIPNetwork(planned.info, network, planned.plan.peer, clock->nowTime());
  if (!again) {
    return fail(again.error());
  }
  again->peer_port = planned.plan.peer_port;
  if (!again->equal(planned.plan)) {
    return fail(Code::Unavailable,
                "IP session: the gateway's network configuration changed " + std::string(when));
  }
  return {};
}

Error IPService::State::finish(Error failure, IPNetworkTransaction& tx, AttemptEnds& ends) {
  failure = resumable(std::move(failure));
  setState(retried(failure) ? ServiceState::Recovering : ServiceState::Blocked, failure);

  const Context bound = clock->withTimeout(Context::background(), kCleanupBound);
  const Status blocked = tx.block(bound);
  // Closed only once the machine is blocked, so that no packet leaves
  // between the adapter going away and the protection tightening.
  std::optional<Error> closeFailure = ends.close();
  Status restored;
  if (blocked) {
    restored = tx.restore(bound);
  }
  bound.cancel();

  if (!blocked || !restored) {
    failure = std::move(failure).wrap(
        Error(Code::NetworkRecovery,
              blocked ? "IP session: undo the network changes" : "IP session: block the network")
            .wrap(blocked ? restored.error() : blocked.error()));
  }
  if (closeFailure) {
    failure = std::move(failure).wrap(std::move(*closeFailure));
  }
  return failure;
}

void IPService::State::setState(ServiceState word, const std::optional<Error>& failure) {
  std::scoped_lock lock(mu);
  status.State = word;
  status.Failure = std::string(message(failure));
}

void IPService::State::updateView(const std::vector<Budget>& budgets,
                                  const NetworkConfig& network) {
  const std::string& endpoint = client->endpoint();
  std::string region(kDefaultRegion);
  for (const Route& route : network.routes) {
    if (route.endpoint == endpoint && !route.region.empty()) {
      region = route.region;
      break;
    }
  }
  if (region.size() > kMaxRegionBytes) {
    region = kLongRegion;
  }

  std::optional<std::vector<Budget>> usage;
  bool truncated = false;
  for (const Budget& budget : budgets) {
    if (budget.mode != kSessionMode) {
      continue;
    }
    if (usage && usage->size() == kMaxViewBudgets) {
      truncated = true;
      break;
    }
    Budget shown = budget;
    shown.id.clear();
    shown.node_id.clear();
    shown.account_id.clear();
    if (shown.period.size() > kMaxPeriodBytes) {
      shown.period = kLongPeriod;
    }
    if (!usage) {
      usage.emplace();
    }
    usage->push_back(std::move(shown));
  }

  const Time now = clock->nowTime();
  std::scoped_lock lock(mu);
  view.updated_at = now;
  view.region = std::move(region);
  view.usage = std::move(usage);
  view.usage_truncated = truncated;
  if (view.connected_at.isZero()) {
    view.connected_at = now;
  }
}

Status IPService::disconnect(const Context& ctx) {
  State& s = *state_;
  IPNetworkTransaction* tx = nullptr;
  {
    std::scoped_lock lock(s.mu);
    if (s.running || s.disconnecting || s.unrecovered) {
      return fail(Code::NetworkRecovery,
                  "IP session: the session is running, disconnecting or lost the network");
    }
    if (s.held == nullptr) {
      s.status = {};
      return {};
    }
    s.disconnecting = true;
    tx = s.held;
  }
  Status done = tx->block(ctx);
  std::string_view step = "block the network";
  if (done) {
    done = tx->restore(ctx);
    step = "undo the network changes";
  }
  if (done) {
    done = tx->release(ctx);
    step = "release the network";
  }
  std::scoped_lock lock(s.mu);
  s.disconnecting = false;
  if (!done) {
    // The transaction stays: the disconnect can be repeated.
    return fail(Error(Code::NetworkRecovery, "IP session: " + std::string(step))
                    .wrap(std::move(done.error())));
  }
  s.held = nullptr;
  s.protection = nullptr;
  s.status = {};
  return {};
}

IPServiceStatus IPService::serviceStatus() const {
  const State& s = *state_;
  IPServiceStatus copy;
  const ProtectionReport* protection = nullptr;
  {
    std::scoped_lock lock(s.mu);
    copy = s.status;
    protection = s.protection;
  }
  if (protection != nullptr) {
    copy.Protected = protection->protectionConfirmed();
  }
  return copy;
}

ServiceView IPService::view() const {
  std::scoped_lock lock(state_->mu);
  return state_->view;
}

}  // namespace veraro
