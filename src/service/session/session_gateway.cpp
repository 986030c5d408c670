// The gateway session in the shape the IP session drives it.

#include <memory>
#include <utility>

#include "gateway/tunnel_stream.hpp"
#include "service/session/ip_service.hpp"

namespace veraro {
namespace {

// The gateway's IP tunnel stream, owned, with the far end of the connection
// it runs over.
class GatewaySessionTunnel final : public SessionTunnel {
 public:
  // Takes sole ownership of the gateway stream; each packet call below forwards to it unchanged,
  // so its errors and MTU are the stream's own.
  explicit GatewaySessionTunnel(std::unique_ptr<IPTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  Result<std::vector<std::uint8_t>> readPacket() override { return tunnel_->readPacket(); }
  Status writePacket(std::span<const std::uint8_t> packet) override {
    return tunnel_->writePacket(packet);
  }
  Status queuePacket(std::span<const std::uint8_t> packet) override {
    return tunnel_->queuePacket(packet);
  }
  Status flush() override { return tunnel_->flush(); }
  Status close() override { return tunnel_->close(); }
  [[nodiscard]] std::size_t mtu() const override { return tunnel_->mtu(); }
  // Gateway streams always run over TCP.
  [[nodiscard]] std::optional<net::SocketAddress> farEnd() const override {
    return tunnel_->conn().remoteAddress();
  }

 private:
  std::unique_ptr<IPTunnel> tunnel_;
};

// Adapts a GatewaySession to SessionGateway by holding a reference and forwarding each call; it
// owns nothing, so the session must stay alive while this object is used.
class GatewaySessionClient final : public SessionGateway {
 public:
  explicit GatewaySessionClient(GatewaySession& session) : session_(session) {}

  Result<SessionRefresh> refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                        std::string_view mode) override {
    return session_.refreshSession(ctx, upkeep, mode);
  }
  Status pinGatewayPeer(const net::SocketAddress& peer) override {
    return session_.pinGatewayPeer(peer);
  }
  [[nodiscard]] bool canResume() const override { return session_.canResume(); }
  // Returns a reference into the session's configuration, valid only as long as that configuration
  // is.
  [[nodiscard]] const std::string& endpoint() const override { return session_.config().endpoint; }
  Result<std::unique_ptr<SessionTunnel>> openIP(const Context& ctx, std::size_t mtu) override {
    // The call is qualified so that it reaches the namespace-level openIP rather than this member
    // of the same name; a failure passes its error on untouched, and a success is rewrapped so the
    // caller also gets farEnd.
    auto tunnel = veraro::openIP(session_, ctx, mtu);
    if (!tunnel) {
      return fail(tunnel.error());
    }
    return std::make_unique<GatewaySessionTunnel>(std::move(*tunnel));
  }

 private:
  GatewaySession& session_;
};

}  // namespace

// Each call makes a fresh adapter over the same session; several may coexist, all forwarding to
// it.
std::unique_ptr<SessionGateway> sessionGatewayOf(GatewaySession& session) {
  return std::make_unique<GatewaySessionClient>(session);
}

}  // namespace veraro
