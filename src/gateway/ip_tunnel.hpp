#pragma once

// The IP tunnel: whole packets in length-prefixed frames over a gateway
// stream.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"
#include "packet/ip_packet.hpp"

namespace veraro {

inline constexpr std::size_t kMinTunnelMTU = 1280;
inline constexpr std::size_t kMaxTunnelMTU = 9000;
inline constexpr std::chrono::seconds kTunnelReadIdle{90};
inline constexpr std::chrono::seconds kTunnelWriteBound{5};
inline constexpr std::chrono::seconds kTunnelKeepaliveEvery{2};
// Frames waiting to be written together, at most.
inline constexpr std::size_t kTunnelQueuedBytes = 65536;
// What one read of the stream may bring: many frames, or the start of one.
inline constexpr std::size_t kTunnelReadBuffer = 65536;

// An IP stream after its upgrade. One reader at a time; writers are
// serialised so keepalives never interleave with packets. close() may be
// called from any thread, any number of times.
class IPTunnel {
 public:
  // `clock` paces the keepalives.
  IPTunnel(std::unique_ptr<net::Stream> conn, std::size_t mtu,
           std::shared_ptr<const Clock> clock = systemClock());
  ~IPTunnel();
  IPTunnel(const IPTunnel&) = delete;
  IPTunnel& operator=(const IPTunnel&) = delete;

  // Writes a keepalive every 2 seconds until the tunnel closes; closes the
  // tunnel when `ctx` ends or a keepalive cannot be written.
  void startKeepalive(const Context& ctx);

  // The next packet; keepalives are skipped. Fails (and closes the tunnel)
  // when nothing arrives for 90 seconds, on a bad frame or a read failure.
  Result<std::vector<std::uint8_t>> readPacket();
  // A packet failing the check is Code::Denied and leaves the tunnel open;
  // a write failure closes it.
  Status writePacket(std::span<const std::uint8_t> packet);
  // Checks `packet` the same way and adds its frame to those waiting to go
  // out; flush() writes them, several frames in one stream write (one TLS
  // record where they fit). Waiting frames are written first when 64 KiB
  // wait already, and go out with the next keepalive.
  Status queuePacket(std::span<const std::uint8_t> packet);
  Status flush();
  Status close();

  [[nodiscard]] bool closed() const { return closed_.load(); }
  [[nodiscard]] std::size_t mtu() const { return mtu_; }
  // The underlying stream, for its far end's address.
  [[nodiscard]] const net::Stream& conn() const { return *conn_; }

 private:
  Status write(std::span<const std::uint8_t> payload);
  // Both under writeMu_.
  void appendFrame(std::span<const std::uint8_t> payload);
  Status sendFrames();
  void keepaliveLoop(const Context& ctx);

  std::unique_ptr<net::Stream> conn_;
  const std::size_t mtu_;
  const std::shared_ptr<const Clock> clock_;
  std::mutex readMu_;
  std::mutex writeMu_;
  // Frames waiting to be written: queued_ bytes of frames_; under writeMu_.
  std::unique_ptr<std::uint8_t[]> frames_;
  std::size_t queued_ = 0;
  // Bytes read but not yet handed out: [start, end) of received_; under
  // readMu_.
  std::unique_ptr<std::uint8_t[]> received_;
  std::size_t receivedStart_ = 0;
  std::size_t receivedEnd_ = 0;
  std::atomic<bool> closed_{false};
  Context done_ = Context::withCancel(Context::background());
  std::mutex keepaliveMu_;  // guards keepalive_ only; never held while joining
  std::jthread keepalive_;  // joined by the destructor only
};

}  // namespace veraro
