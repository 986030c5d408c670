#include "service/bridge/ip_bridge.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "packet/ip_packet.hpp"
#include "service/device/device_packets.hpp"

namespace veraro {
namespace {

// The adapter's addresses, for membership tests on every packet.
class LocalSet {
 public:
  static Result<LocalSet> create(std::span<const net::IPAddress> addresses) {
    if (addresses.empty() || addresses.size() > 2) {
      return fail(Code::Config,
                  "bridge: " + std::to_string(addresses.size()) + " adapter addresses, not 1 or 2");
    }
    LocalSet set;
    for (const net::IPAddress& address : addresses) {
      if (!net::isGlobalUnicast(address) || net::isV4Mapped(address)) {
        return fail(Code::Config,
                    "bridge: adapter address " + address.text() + " is not global unicast");
      }
      if (set.size_ == 1 && set.members_[0].family == address.family) {
        return fail(Code::Config, "bridge: two adapter addresses of one family");
      }
      set.members_[set.size_++] = address;
    }
    return set;
  }

  [[nodiscard]] bool contains(const net::IPAddress& ip) const {
    return members_[0] == ip || (size_ == 2 && members_[1] == ip);
  }

 private:
  std::array<net::IPAddress, 2> members_{};
  std::size_t size_ = 0;
};

// Closes the tunnel, then the device, once, whichever way out comes first.
class Endpoints {
 public:
  Endpoints(PacketTunnel& tunnel, PacketDevice& device) : tunnel_(tunnel), device_(device) {}
  ~Endpoints() { close(); }
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  void close() {
    std::call_once(once_, [this] {
      (void)tunnel_.close();
      (void)device_.close();
    });
  }

 private:
  PacketTunnel& tunnel_;
  PacketDevice& device_;
  std::once_flag once_;
};

// Room for the one result each copy task puts when it stops, and for the
// news that the context ended.
class ResultChannel {
 public:
  void put(Error result) {
    {
      std::scoped_lock lock(mu_);
      results_[count_++] = std::move(result);
    }
    changed_.notify_all();
  }

  void contextEnded() {
    {
      std::scoped_lock lock(mu_);
      context_ended_ = true;
    }
    changed_.notify_all();
  }

  // The first task result, or nothing when the context ended first.
  std::optional<Error> awaitFirst() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return count_ > 0 || context_ended_; });
    return count_ > 0 ? results_[0] : std::optional<Error>();
  }

  // Waits until both tasks have put their result.
  void awaitBoth() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return count_ == results_.size(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<std::optional<Error>, 2> results_;
  std::size_t count_ = 0;
  bool context_ended_ = false;
};

Error contextError(const Context& ctx) {
  return ctx.err().value_or(contextCanceled());
}

[[gnu::cold]] Error refusedPacket(std::string_view direction, std::string_view end,
                                  const net::IPAddress& ip) {
  return Error(Code::Denied, "bridge: " + std::string(direction) + " packet " + std::string(end) +
                                 " " + ip.text() + ", not the adapter");
}

// Device to tunnel, through one buffer for the task's whole life. The
// packets the device already holds when one arrives are queued on the
// tunnel behind it and written together, up to kBridgeBatch.
Error copyOutbound(const Context& ctx, PacketDevice& device, PacketTunnel& tunnel,
                   const LocalSet& local) {
  std::vector<std::uint8_t> buffer(kBridgeBuffer);
  const std::size_t mtu = tunnel.mtu();
  // Checks and queues one packet of `count` bytes in the buffer.
  const auto forward = [&](std::size_t count) -> std::optional<Error> {
    if (count > buffer.size()) {
      return Error(Code::Denied, "bridge: the device read " + std::to_string(count) + " bytes");
    }
    const auto packet = std::span<const std::uint8_t>(buffer).first(count);
    if (localAdapterControlPacket(packet)) {
      return std::nullopt;
    }
    // A packet that does not belong to the tunnel (too large, fragmented,
    // not from the adapter...) is one program's mistake, not the session's:
    // it is dropped and counted, and the bridge goes on.
    const auto ends = inspectIPPacket(packet, mtu);
    if (!ends || !local.contains(ends->source)) {
      countRefusedOutboundPacket();
      return std::nullopt;
    }
    if (auto queued = tunnel.queuePacket(packet); !queued) {
      return queued.error();
    }
    return std::nullopt;
  };
  while (true) {
    auto count = device.read(buffer);
    // The context is asked once per batch, after the wait and before the
    // write: its lock is shared with the inbound task and would cost two
    // turns per packet.
    if (ctx.done()) {
      return contextError(ctx);
    }
    for (std::size_t batched = 1;; ++batched) {
      if (!count) {
        return count.error();
      }
      if (auto failed = forward(*count)) {
        return *failed;
      }
      if (batched == kBridgeBatch) {
        break;
      }
      count = device.readWaiting(buffer);
      if (count && *count == 0) {
        break;
      }
    }
    if (ctx.done()) {
      return contextError(ctx);
    }
    if (auto written = tunnel.flush(); !written) {
      return written.error();
    }
  }
}

// Tunnel to device, forwarding the packet the tunnel returns.
Error copyInbound(const Context& ctx, PacketTunnel& tunnel, PacketDevice& device,
                  const LocalSet& local) {
  const std::size_t mtu = tunnel.mtu();
  while (true) {
    const auto packet = tunnel.readPacket();
    if (!packet) {
      return packet.error();
    }
    const auto ends = inspectIPPacket(*packet, mtu);
    if (!ends) {
      return ends.error();
    }
    if (!local.contains(ends->destination)) {
      return refusedPacket("inbound", "to", ends->destination);
    }
    if (ctx.done()) {
      return contextError(ctx);
    }
    const auto written = device.write(*packet);
    if (!written) {
      return written.error();
    }
    if (*written != packet->size()) {
      return Error::plain("short write: the device took " + std::to_string(*written) + " of " +
                          std::to_string(packet->size()) + " bytes");
    }
  }
}

}  // namespace

Status bridgeIP(const Context& ctx, PacketTunnel* tunnel, PacketDevice* device,
                std::span<const net::IPAddress> addresses) {
  if (tunnel == nullptr || device == nullptr) {
    if (tunnel != nullptr) {
      (void)tunnel->close();
    }
    if (device != nullptr) {
      (void)device->close();
    }
    return fail(Code::Config, "bridge: no tunnel or no device");
  }
  // Declared in this order so that on every way out the endpoints close
  // first, which ends the tasks' blocked calls, then the tasks are joined,
  // and the channel they report to goes last.
  ResultChannel results;
  std::array<std::jthread, 2> tasks;
  Endpoints endpoints(*tunnel, *device);

  if (tunnel->mtu() < kMinTunnelMTU || tunnel->mtu() > kMaxTunnelMTU) {
    return fail(Code::Config,
                "bridge: tunnel MTU " + std::to_string(tunnel->mtu()) + " outside 1280-9000");
  }
  const auto local = LocalSet::create(addresses);
  if (!local) {
    return fail(local.error());
  }
  if (ctx.done()) {
    return fail(contextError(ctx));
  }

  tasks[0] = std::jthread([&] { results.put(copyOutbound(ctx, *device, *tunnel, *local)); });
  tasks[1] = std::jthread([&] { results.put(copyInbound(ctx, *tunnel, *device, *local)); });
  std::optional<Error> first;
  {
    const Context::Registration ended = ctx.onCancel([&results] { results.contextEnded(); });
    first = results.awaitFirst();
  }
  // Once the context has ended its error is the answer, even when a task
  // stopped meanwhile (a tunnel bound to the same context closes with it).
  if (!first || ctx.done()) {
    first = contextError(ctx);
  }
  endpoints.close();
  results.awaitBoth();
  for (std::jthread& task : tasks) {
    task.join();
  }
  return fail(std::move(*first));
}

}  // namespace veraro
