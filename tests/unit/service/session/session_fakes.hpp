/*
 * Stands in for the IP session's gateway, tunnel, durable network, device factory and packet
 * bridge, so a test can script what each returns and later check what the session did. One
 * GatewayScript is shared by FakeSessionGateway and each FakeSessionTunnel it opens, and each
 * tunnel shares a TunnelRecord with the script, so closes show up in what the test reads back.
 * FakeIPNetwork serves as the network, its only transaction and the protection report at once, so
 * one call log covers all three. Every class guards its state with its own mutex, because the
 * session calls in from its own threads while the test thread reads.
 */
#pragma once

// The IP session's partners, held in memory: the gateway (scripted refresh
// results, the tunnel streams it opened), the durable network (one log of
// every call, failures on demand), the packet devices it made and the packet
// bridge, which runs until its context ends or the test ends it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fakes/fake_packet_device.hpp"
#include "service/journal/durable_network.hpp"
#include "service/session/ip_service.hpp"
#include "support/fake_clock.hpp"

namespace veraro::testing {

// Builds a route whose id is always "r1"; only the endpoint and region vary.
inline Route regionRoute(std::string endpoint, std::string region) {
  Route route;
  route.id = "r1";
  route.endpoint = std::move(endpoint);
  route.region = std::move(region);
  return route;
}

// A full tunnel for both families whose lease runs ten minutes past `now`.
inline NetworkConfig sessionNetwork(Time now) {
  NetworkConfig cfg;
  cfg.ipv4 = "10.8.0.2";
  cfg.ipv6 = "fd00::2";
  cfg.ip_available = true;
  // The lease is ten minutes past `now` with the nanoseconds kept, e.g. now.unix_seconds 1000
  // gives 1600.
  cfg.lease_expires = Time{now.unix_seconds + 600, now.nanos, 0};
  // Default routes for both families are what make this a full tunnel.
  cfg.ip_routes = {"0.0.0.0/0", "::/0"};
  cfg.dns = {"10.8.0.53", "fd00::53"};
  // This endpoint is the same string GatewayScript::endpoint reports.
  cfg.routes = {regionRoute("vpn.example.test:443", "东京")};
  return cfg;
}

// Only the id varies between budgets; the mode "ip" is the one mode the fake gateway accepts in a
// refresh.
inline Budget ipBudget(std::string id) {
  Budget budget;
  budget.id = std::move(id);
  budget.node_id = "node";
  budget.account_id = "account";
  budget.period = "2026-06";
  budget.mode = "ip";
  budget.limit = 1000;
  return budget;
}

// What one tunnel stream of the fake gateway saw.
struct TunnelRecord {
  // The MTU the session asked for when it opened this stream.
  std::size_t mtu = 0;
  // Counts every close; a value above 1 shows the stream was closed more than once.
  int closes = 0;
};

// The gateway's side of a test: refresh results to hand out (the steady
// configuration once the queue is empty, with its lease renewed), and what
// the session asked for.
class GatewayScript {
 public:
  // The clock is read at each steady refresh, so advancing it moves the lease forward.
  explicit GatewayScript(std::shared_ptr<const FakeClock> clock) : clock_(std::move(clock)) {}

  // The configuration of every refresh from now on, its lease renewed each
  // time; `change` adjusts it.
  void steady(std::function<void(NetworkConfig&)> change, std::vector<Budget> budgets = {}) {
    std::scoped_lock lock(mu_);
    change_ = std::move(change);
    budgets_ = std::move(budgets);
  }
  // The next refreshes, before the steady one.
  void queue(Result<SessionRefresh> refresh) {
    // Queued results are handed out first in, first out, one per refresh, and may be errors.
    std::scoped_lock lock(mu_);
    queued_.push_back(std::move(refresh));
  }
  void resumable(bool can) {
    std::scoped_lock lock(mu_);
    can_resume_ = can;
  }
  void farEnd(std::optional<net::SocketAddress> address) {
    std::scoped_lock lock(mu_);
    far_end_ = address;
  }
  // Once set, every later open fails with this error; nothing here clears it.
  void failOpen(Error error) {
    std::scoped_lock lock(mu_);
    open_failure_ = std::move(error);
  }

  [[nodiscard]] int refreshes() const {
    std::scoped_lock lock(mu_);
    return refreshes_;
  }
  // Shared pointers, so the test sees closes counted after this call returns.
  [[nodiscard]] std::vector<std::shared_ptr<TunnelRecord>> tunnels() const {
    std::scoped_lock lock(mu_);
    return tunnels_;
  }
  [[nodiscard]] std::vector<std::size_t> streamMTUs() const {
    std::scoped_lock lock(mu_);
    std::vector<std::size_t> mtus;
    for (const auto& tunnel : tunnels_) {
      mtus.push_back(tunnel->mtu);
    }
    return mtus;
  }
  [[nodiscard]] std::vector<net::SocketAddress> pins() const {
    std::scoped_lock lock(mu_);
    return pins_;
  }

  // Every call is counted, queued or steady. For example, with two results queued, the third call
  // builds a fresh configuration whose lease ends at the clock's current time plus 600 s.
  Result<SessionRefresh> refresh() {
    std::scoped_lock lock(mu_);
    ++refreshes_;
    if (!queued_.empty()) {
      Result<SessionRefresh> next = std::move(queued_.front());
      queued_.pop_front();
      return next;
    }
    // The lease comes from the clock at call time, which renews it on each steady refresh.
    SessionRefresh out{.network = sessionNetwork(clock_->nowTime()), .budgets = budgets_};
    if (change_) {
      change_(out.network);
    }
    return out;
  }

  // Each peer is kept in order, duplicates included, and pinning always succeeds.
  Status pin(const net::SocketAddress& peer) {
    std::scoped_lock lock(mu_);
    pins_.push_back(peer);
    return {};
  }

  [[nodiscard]] bool canResume() const {
    std::scoped_lock lock(mu_);
    return can_resume_;
  }

  // On failure nothing is recorded and `far` is left as it was. On success the record is kept and
  // `far` receives the far end as set at this moment.
  Result<std::shared_ptr<TunnelRecord>> open(std::size_t mtu,
                                             std::optional<net::SocketAddress>& far) {
    std::scoped_lock lock(mu_);
    if (open_failure_) {
      return fail(*open_failure_);
    }
    auto record = std::make_shared<TunnelRecord>(TunnelRecord{.mtu = mtu});
    tunnels_.push_back(record);
    // The far end is copied now, so a later farEnd() does not change streams already open.
    far = far_end_;
    return record;
  }

  // The count is changed under the script's lock because the test thread reads records through
  // tunnels().
  void closed(TunnelRecord& record) {
    std::scoped_lock lock(mu_);
    ++record.closes;
  }

  const std::string endpoint = "vpn.example.test:443";

 private:
  std::shared_ptr<const FakeClock> clock_;
  mutable std::mutex mu_;
  std::deque<Result<SessionRefresh>> queued_;
  std::function<void(NetworkConfig&)> change_;
  std::vector<Budget> budgets_;
  bool can_resume_ = false;
  // Streams report this address unless farEnd() replaces it; farEnd(std::nullopt) makes them
  // report none.
  std::optional<net::SocketAddress> far_end_ =
      net::SocketAddress{net::IPAddress::v4({203, 0, 113, 10}), 443};
  std::optional<Error> open_failure_;
  int refreshes_ = 0;
  std::vector<std::shared_ptr<TunnelRecord>> tunnels_;
  std::vector<net::SocketAddress> pins_;
};

// A stream that carries nothing: the bridge is faked too.
class FakeSessionTunnel final : public SessionTunnel {
 public:
  // Holds the script and the record, so close() can count on the same record the test reads.
  FakeSessionTunnel(std::shared_ptr<GatewayScript> script, std::shared_ptr<TunnelRecord> record,
                    std::optional<net::SocketAddress> far)
      : script_(std::move(script)), record_(std::move(record)), far_(far) {}

  // Reading always fails at once, because packets are never carried through this stream.
  Result<std::vector<std::uint8_t>> readPacket() override {
    return fail(Error::plain("no packets here"));
  }
  Status writePacket(std::span<const std::uint8_t> /*packet*/) override { return {}; }
  // Each call is counted, repeats included, and close always succeeds.
  Status close() override {
    script_->closed(*record_);
    return {};
  }
  [[nodiscard]] std::size_t mtu() const override { return record_->mtu; }
  [[nodiscard]] std::optional<net::SocketAddress> farEnd() const override { return far_; }

 private:
  std::shared_ptr<GatewayScript> script_;
  std::shared_ptr<TunnelRecord> record_;
  std::optional<net::SocketAddress> far_;
};

// Passes each SessionGateway call on to the shared script; the contexts it is given are ignored.
class FakeSessionGateway final : public SessionGateway {
 public:
  explicit FakeSessionGateway(std::shared_ptr<GatewayScript> script) : script_(std::move(script)) {}

  Result<SessionRefresh> refreshSession(const Context& /*ctx*/, SessionUpkeep upkeep,
                                        std::string_view mode) override {
    // Refused refreshes return before reaching the script, so refreshes() does not count them.
    if (upkeep != SessionUpkeep::Maintain || mode != "ip") {
      return fail(Code::Config, "refresh without upkeep or for another mode");
    }
    return script_->refresh();
  }
  Status pinGatewayPeer(const net::SocketAddress& peer) override { return script_->pin(peer); }
  [[nodiscard]] bool canResume() const override { return script_->canResume(); }
  [[nodiscard]] const std::string& endpoint() const override { return script_->endpoint; }
  // The stream shares the script and its record, so closing it is counted on the record tunnels()
  // returns.
  Result<std::unique_ptr<SessionTunnel>> openIP(const Context& /*ctx*/, std::size_t mtu) override {
    std::optional<net::SocketAddress> far;
    auto record = script_->open(mtu, far);
    if (!record) {
      return fail(record.error());
    }
    return std::make_unique<FakeSessionTunnel>(script_, *record, far);
  }

 private:
  std::shared_ptr<GatewayScript> script_;
};

// The durable network and its one transaction. Every call is logged by
// name; a failure set for a name fails that call until it is cleared.
class FakeIPNetwork final : public IPNetwork, public IPNetworkTransaction, public ProtectionReport {
 public:
  // Transaction succeeds; TransactionAndError hands back the transaction together with an error;
  // Nothing gives no transaction. Both of the first two mark protection as confirmed.
  enum class BeginResult { Transaction, TransactionAndError, Nothing };

  void beginGives(BeginResult result) {
    std::scoped_lock lock(mu_);
    begin_ = result;
  }
  // Passing std::nullopt clears the failure: the entry stays in the map, but call() only fails on
  // a set error.
  void failCall(const std::string& name, std::optional<Error> error) {
    std::scoped_lock lock(mu_);
    failures_[name] = std::move(error);
  }

  [[nodiscard]] std::vector<std::string> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // Whether the context of each block and restore had ended when called.
  [[nodiscard]] std::vector<bool> endedContexts() const {
    // Only block and restore add entries here, in the order of the calls.
    std::scoped_lock lock(mu_);
    return ended_;
  }
  [[nodiscard]] std::vector<IPPlan> plans() const {
    std::scoped_lock lock(mu_);
    return plans_;
  }

  // Logs the call and keeps the plan every time. failCall("begin") has no effect here, because
  // begin does not go through call().
  NetworkTransactionStart begin(const Context& /*ctx*/, const IPPlan& plan) override {
    std::scoped_lock lock(mu_);
    calls_.emplace_back("begin");
    plans_.push_back(plan);
    switch (begin_) {
      case BeginResult::Transaction:
        protected_ = true;
        // The transaction is this object itself, so it lives exactly as long as the fake does.
        return {.transaction = this, .status = {}};
      case BeginResult::TransactionAndError:
        protected_ = true;
        return {.transaction = this, .status = fail(Code::NetworkRecovery, "journal written late")};
      case BeginResult::Nothing:
        break;
    }
    return {.transaction = nullptr, .status = fail(Code::NetworkRecovery, "state unknown")};
  }
  Status block(const Context& ctx) override { return call("block", ctx, true); }
  // The plan is recorded before the call, even when configure then fails, so plans() lists begin
  // and configure plans in call order.
  Status configure(const Context& ctx, const IPPlan& plan) override {
    {
      std::scoped_lock lock(mu_);
      plans_.push_back(plan);
    }
    return call("configure", ctx, true);
  }
  Status restore(const Context& ctx) override { return call("restore", ctx, true); }
  // A successful release leaves protection unconfirmed; block, configure and restore confirm it.
  Status release(const Context& ctx) override { return call("release", ctx, false); }
  [[nodiscard]] bool protectionConfirmed() const override {
    std::scoped_lock lock(mu_);
    return protected_;
  }

 private:
  // The name is logged before any failure is checked, so failed calls still appear in calls(). A
  // failed call leaves protected_ as it was.
  Status call(const std::string& name, const Context& ctx, bool protectedAfter) {
    std::scoped_lock lock(mu_);
    calls_.push_back(name);
    if (name == "block" || name == "restore") {
      ended_.push_back(ctx.done());
    }
    if (auto failure = failures_.find(name); failure != failures_.end() && failure->second) {
      return fail(*failure->second);
    }
    protected_ = protectedAfter;
    return {};
  }

  mutable std::mutex mu_;
  BeginResult begin_ = BeginResult::Transaction;
  std::map<std::string, std::optional<Error>> failures_;
  std::vector<std::string> calls_;
  std::vector<bool> ended_;
  std::vector<IPPlan> plans_;
  bool protected_ = false;
};

// Makes devices that the test keeps looking at after the session let go of
// them.
class DeviceShelf {
 public:
  // By default devices report the info of a newly built FakePacketDevice.
  explicit DeviceShelf(PacketDeviceInfo info = FakePacketDevice().info())
      : info_(std::move(info)) {}

  void failOpen(std::optional<Error> error) {
    std::scoped_lock lock(mu_);
    open_failure_ = std::move(error);
  }
  void failStart(std::optional<Error> error) {
    std::scoped_lock lock(mu_);
    start_failure_ = std::move(error);
  }
  void info(PacketDeviceInfo info) {
    std::scoped_lock lock(mu_);
    info_ = std::move(info);
  }
  // The devices made so far.
  [[nodiscard]] std::vector<std::shared_ptr<FakePacketDevice>> made() const {
    std::scoped_lock lock(mu_);
    return made_;
  }

  // The factory captures `this`, so the shelf must outlive every use of it. Each call takes a copy
  // of the current info and start failure, so later failStart() or info() calls do not change
  // devices already made.
  IPDeviceFactory factory() {
    return [this]() -> Result<std::unique_ptr<ServicePacketDevice>> {
      std::scoped_lock lock(mu_);
      if (open_failure_) {
        return fail(*open_failure_);
      }
      // The shelf and the wrapper share the device, so the test can still inspect it after the
      // session drops the wrapper.
      auto device = std::make_shared<FakePacketDevice>(info_);
      made_.push_back(device);
      return std::make_unique<Shelved>(device, start_failure_);
    };
  }

 private:
  class Shelved final : public ServicePacketDevice {
   public:
    Shelved(std::shared_ptr<FakePacketDevice> device, std::optional<Error> startFailure)
        : device_(std::move(device)), start_failure_(std::move(startFailure)) {}
    Status close() override { return device_->close(); }
    Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
      return device_->read(buffer);
    }
    Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
      return device_->write(packet);
    }
    [[nodiscard]] PacketDeviceInfo info() const override { return device_->info(); }
    // A set start failure returns before the device is started, so the device itself never runs.
    Status start() override {
      if (start_failure_) {
        return fail(*start_failure_);
      }
      return device_->start();
    }

   private:
    std::shared_ptr<FakePacketDevice> device_;
    std::optional<Error> start_failure_;
  };

  mutable std::mutex mu_;
  PacketDeviceInfo info_;
  std::optional<Error> open_failure_;
  std::optional<Error> start_failure_;
  std::vector<std::shared_ptr<FakePacketDevice>> made_;
};

// The packet bridge: runs until its context ends (then returns the
// context's error) or the test ends the current run with a result.
class FakeBridge {
 public:
  // The returned function captures `this`, so this FakeBridge must outlive every run of it.
  PacketBridge function() {
    return [this](const Context& ctx, PacketTunnel* tunnel, PacketDevice* /*device*/,
                  std::span<const net::IPAddress> addresses) -> Status {
      // Cancelling the context wakes the wait below. Taking the lock before notifying means the
      // wake cannot fall between the predicate check and the wait, and the registration stays
      // alive until the run returns.
      const Context::Registration woken = ctx.onCancel([this] {
        std::scoped_lock lock(mu_);
        changed_.notify_all();
      });
      std::unique_lock lock(mu_);
      ++running_;
      // Each run overwrites the addresses and MTU, so the getters report the latest run; a null
      // tunnel is recorded as MTU 0.
      addresses_.assign(addresses.begin(), addresses.end());
      tunnel_mtu_ = tunnel != nullptr ? tunnel->mtu() : 0;
      changed_.notify_all();
      changed_.wait(lock, [&] { return ctx.done() || ending_.has_value(); });
      --running_;
      changed_.notify_all();
      // An end() set by the test takes priority over cancellation and is consumed by this run. An
      // end() made while no run is active stays pending and finishes the next run at once.
      if (ending_) {
        Error ended = std::move(*ending_);
        ending_.reset();
        return fail(std::move(ended));
      }
      // A context that is done but reports no error still ends as canceled.
      return fail(ctx.err().value_or(contextCanceled()));
    };
  }

  // Waits (in real time, at most 5 s) until a run is in progress.
  bool awaitRunning() {
    // Returns false if no run started within the timeout.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ > 0; });
  }
  // Ends the run in progress with `error`.
  void end(Error error) {
    std::scoped_lock lock(mu_);
    ending_ = std::move(error);
    changed_.notify_all();
  }

  [[nodiscard]] int running() const {
    std::scoped_lock lock(mu_);
    return running_;
  }
  [[nodiscard]] std::vector<net::IPAddress> addresses() const {
    std::scoped_lock lock(mu_);
    return addresses_;
  }
  [[nodiscard]] std::size_t tunnelMTU() const {
    std::scoped_lock lock(mu_);
    return tunnel_mtu_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int running_ = 0;
  std::optional<Error> ending_;
  std::vector<net::IPAddress> addresses_;
  std::size_t tunnel_mtu_ = 0;
};

}  // namespace veraro::testing
