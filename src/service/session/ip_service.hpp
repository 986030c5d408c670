#pragma once

// One full-tunnel VPN session of the service, from a connect request until a
// disconnect: each attempt fetches the gateway's network configuration, opens
// the packet device and a tunnel stream, plans the addresses, blocks the
// machine inside the durable network transaction, configures the adapter,
// then bridges packets while it re-checks the configuration. A transient
// failure waits and tries again; only an explicit disconnect lifts the
// protection.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/gateway_session.hpp"
#include "net/address.hpp"
#include "service/bridge/packet_tunnel.hpp"
#include "service/controller/controller.hpp"
#include "service/device/packet_device.hpp"
#include "service/journal/durable_network.hpp"

namespace veraro {

// A tunnel stream as the session uses it: packets for the bridge, and the far
// end of the connection underneath, from which the gateway's address is
// taken.
class SessionTunnel : public PacketTunnel {
 public:
  // None when the stream does not run over TCP.
  [[nodiscard]] virtual std::optional<net::SocketAddress> farEnd() const = 0;
};

// What the session needs of the signed-in gateway client.
class SessionGateway {
 public:
  SessionGateway() = default;
  SessionGateway(const SessionGateway&) = delete;
  SessionGateway& operator=(const SessionGateway&) = delete;
  virtual ~SessionGateway() = default;

  virtual Result<SessionRefresh> refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                                std::string_view mode) = 0;
  virtual Status pinGatewayPeer(const net::SocketAddress& peer) = 0;
  // An expired session can be signed in again from a stored identity session.
  [[nodiscard]] virtual bool canResume() const = 0;
  // The client configuration's endpoint, exactly as written.
  [[nodiscard]] virtual const std::string& endpoint() const = 0;
  // An IP tunnel stream at `mtu`; its keepalive ends with `ctx`.
  virtual Result<std::unique_ptr<SessionTunnel>> openIP(const Context& ctx, std::size_t mtu) = 0;
};

// The gateway session, which must outlive the result, in that shape.
std::unique_ptr<SessionGateway> sessionGatewayOf(GatewaySession& session);

// Runs the packet bridge; normally bridgeIP.
using PacketBridge =
    std::function<Status(const Context& ctx, PacketTunnel* tunnel, PacketDevice* device,
                         std::span<const net::IPAddress> addresses)>;

struct IPServiceParts {
  std::unique_ptr<SessionGateway> client;
  // The durable network; it outlives the session.
  IPNetwork* network = nullptr;
  IPDeviceFactory open;
  std::shared_ptr<const Clock> clock = systemClock();
  // The interval of the configuration check while connected.
  Clock::Duration poll = std::chrono::seconds(5);
  // Empty: bridgeIP.
  PacketBridge bridge;
};

class IPService final : public ServiceSession, public ServiceViewSource {
 public:
  // A missing client, network, device factory or clock, or a check
  // interval that is not positive: Code::Config.
  static Result<std::shared_ptr<IPService>> create(IPServiceParts parts);

  // Runs attempts until `ctx` ends or one fails for good, waiting 2, 4, 8,
  // 16, then 30 seconds before each retry; the session is "blocked" when it
  // returns. Refused (Code::NetworkRecovery) while running or disconnecting,
  // once the state of the network is unknown, or while the network of an
  // earlier run is still held.
  Status run(const Context& ctx) override;
  // Blocks, restores and releases the network; a failure keeps it held, so
  // that the disconnect can be repeated. Refused while running.
  Status disconnect(const Context& ctx) override;
  [[nodiscard]] IPServiceStatus serviceStatus() const override;
  [[nodiscard]] ServiceView view() const override;

 private:
  explicit IPService(IPServiceParts parts);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace veraro
