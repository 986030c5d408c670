#pragma once

// Tunnel streams: TLS connections to the gateway authorised with the
// session's token in one HTTP/1.1 exchange and then used as raw byte
// streams — the IP stream (upgraded to the packet protocol) and CONNECT
// streams to one host and port. Every stream is registered with its host
// (the gateway session) under the session it was opened with, so that ending
// or pausing the session closes it. The host must outlive its streams.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/ip_tunnel.hpp"
#include "gateway/tunnel_stream_host.hpp"
#include "net/stream.hpp"

namespace veraro {

inline constexpr std::chrono::seconds kStreamOpenBound{10};
inline constexpr std::size_t kMaxConnectTarget = 300;
inline constexpr std::string_view kIPStreamPath = "/v1/ip";
inline constexpr std::string_view kIPStreamProtocol = "zel-ip/1";

// A stream registered with its host: closing it (once) closes the
// connection and leaves the host's set.
class TrackedStream final : public net::Stream {
 public:
  TrackedStream(std::unique_ptr<net::Stream> conn, TunnelStreamHost& host);
  ~TrackedStream() override;
  TrackedStream(const TrackedStream&) = delete;
  TrackedStream& operator=(const TrackedStream&) = delete;

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override;
  using Stream::write;
  Status write(const Context& ctx, std::span<const std::uint8_t> data) override;
  Status closeWrite() override;
  void close() override;
  void setReadDeadline(net::Deadline deadline) override;
  void setWriteDeadline(net::Deadline deadline) override;
  [[nodiscard]] net::SocketAddress remoteAddress() const override;

 private:
  friend Result<std::unique_ptr<net::Stream>> track(TunnelStreamHost& host,
                                                    std::unique_ptr<net::Stream> conn,
                                                    const TunnelStreamHost::Lease& lease);
  // Shared with the closer the host holds, so either side may go first.
  struct Shared {
    std::unique_ptr<net::Stream> conn;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<Shared> shared_;
  TunnelStreamHost& host_;
  std::uint64_t id_ = 0;
};

// True when the comma-separated header `value` lists `token` (spaces
// trimmed, letter case ignored).
bool hasHeaderToken(std::string_view value, std::string_view token);

// A stream that first yields `buffered` (the bytes that came with the reply
// headers), then the connection's own bytes.
std::unique_ptr<net::Stream> bufferedPayload(std::unique_ptr<net::Stream> conn,
                                             std::vector<std::uint8_t> buffered);

// Registers `conn` with `host` under the session `lease` came from; on
// failure the connection is closed: Code::Auth when that session is no
// longer current, Code::Denied when 128 streams are open.
Result<std::unique_ptr<net::Stream>> track(TunnelStreamHost& host,
                                           std::unique_ptr<net::Stream> conn,
                                           const TunnelStreamHost::Lease& lease);

// The two kinds of tunnel stream.
enum class TunnelStreamKind {
  IP,       // GET `target` ("/v1/ip") upgraded to the packet protocol
  Connect,  // CONNECT to the host:port `target`
};

// Opens a stream of `kind` to `target`.
Result<std::unique_ptr<net::Stream>> openTunnelStream(TunnelStreamHost& host, const Context& ctx,
                                                      std::string_view target,
                                                      TunnelStreamKind kind);

// A CONNECT stream to the host:port `target`; a malformed target is
// Code::Denied and nothing is dialled.
Result<std::unique_ptr<net::Stream>> dialConnect(TunnelStreamHost& host, const Context& ctx,
                                                 std::string_view target);

// The IP stream with its keepalive task, which ends (and closes the tunnel)
// when `ctx` ends. `mtu` must lie in 1,280..9,000 (else Code::Config).
Result<std::unique_ptr<IPTunnel>> openIP(TunnelStreamHost& host, const Context& ctx,
                                         std::size_t mtu);

}  // namespace veraro
