#pragma once

// The gateway's side of IP streams: after the upgrade, whole IP packets in
// frames of a 2-byte big-endian length and the packet; an empty frame is a
// keepalive. Packets from the client go to a pluggable handler; the handler
// sends packets back through the stream's sender.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "net/stream.hpp"

namespace veraro::testbed {

inline constexpr std::size_t kMinFramedPacket = 20;

struct IPStreamInfo {
  std::string account;
  std::string device;
  std::string ipv4;  // the addresses the network configuration assigns
  std::string ipv6;
  std::size_t mtu = 0;  // the largest packet either side may send
  net::SocketAddress client;
};

// The client end of one IP stream.
class IPPacketSender {
 public:
  virtual ~IPPacketSender() = default;
  // Frames `packet` and writes it to the client; fails once the stream has
  // closed. Safe from any thread.
  virtual Status sendPacket(std::span<const std::uint8_t> packet) = 0;
  // Frames several packets and writes them together, in order; by default
  // one at a time.
  virtual Status sendPackets(std::span<const std::span<const std::uint8_t>> packets) {
    for (const auto packet : packets) {
      if (auto sent = sendPacket(packet); !sent) {
        return sent;
      }
    }
    return {};
  }
};

// What a handler keeps per stream.
class IPStreamSession {
 public:
  virtual ~IPStreamSession() = default;
  // One packet from the client (20..MTU bytes; not otherwise checked). Calls
  // come from the stream's thread, one at a time.
  virtual void onPacket(std::span<const std::uint8_t> packet) = 0;
  // Several packets that arrived together, in order; by default one at a
  // time.
  virtual void onPackets(std::span<const std::span<const std::uint8_t>> packets) {
    for (const auto packet : packets) {
      onPacket(packet);
    }
  }
};

class IPPacketHandler {
 public:
  virtual ~IPPacketHandler() = default;
  // A stream opened. `sender` stays valid until the returned session is
  // destroyed, which happens when the stream ends. A failure closes the
  // stream.
  virtual Result<std::unique_ptr<IPStreamSession>> openStream(const IPStreamInfo& info,
                                                              IPPacketSender& sender) = 0;
};

// Sends every packet straight back to the client that sent it.
class PacketReflector final : public IPPacketHandler {
 public:
  Result<std::unique_ptr<IPStreamSession>> openStream(const IPStreamInfo& info,
                                                      IPPacketSender& sender) override;
};

struct IPStreamSettings {
  std::chrono::milliseconds keepalive_every{2000};
  std::chrono::milliseconds idle_limit{90000};  // nothing at all received: the stream ends
  bool keepalive_only = false;                  // drop the client's packets; send keepalives only
};

// Serves one upgraded stream until the client leaves, sends a frame outside
// 20..MTU, stays silent past the idle limit, or `ctx` ends. The stream is
// closed on return.
void serveIPStream(net::Stream& stream, const Context& ctx, IPPacketHandler& handler,
                   const IPStreamInfo& info, const IPStreamSettings& settings);

// One framed IPv4 UDP packet from `source` to `destination` (valid header
// checksum, no UDP checksum) carrying `payload`.
std::string framedUdpPacket(const net::IPAddress& source, const net::IPAddress& destination,
                            std::string_view payload);

}  // namespace veraro::testbed
