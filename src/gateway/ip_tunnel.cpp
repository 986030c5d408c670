#include "gateway/ip_tunnel.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace veraro {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

}  // namespace

IPTunnel::IPTunnel(std::unique_ptr<net::Stream> conn, std::size_t mtu,
                   std::shared_ptr<const Clock> clock)
    : conn_(std::move(conn)), mtu_(mtu), clock_(clock ? std::move(clock) : systemClock()) {
  // Room for a full queue and one more frame, so that no packet costs an
  // allocation.
  frames_.reserve(kTunnelQueuedBytes + 2 + kMaxTunnelMTU);
}

IPTunnel::~IPTunnel() {
  (void)close();
  // Joined outside keepaliveMu_: the keepalive task may be inside close()
  // (a TLS close waits for its close_notify) and must finish without
  // waiting for anything this thread holds.
  std::jthread keepalive;
  {
    std::scoped_lock lock(keepaliveMu_);
    keepalive = std::move(keepalive_);
  }
  if (keepalive.joinable()) {
    keepalive.join();
  }
}

void IPTunnel::startKeepalive(const Context& ctx) {
  std::scoped_lock lock(keepaliveMu_);
  if (closed_.load() || keepalive_.joinable()) {
    return;
  }
  // The task keeps its own copy of `ctx` for as long as it runs; the loop
  // reads that copy.
  keepalive_ = std::jthread([this, ctx] { keepaliveLoop(ctx); });
}

void IPTunnel::keepaliveLoop(const Context& ctx) {
  const Context wake = Context::withCancel(ctx);
  const Context::Registration onClose = done_.onCancel([wake] { wake.cancel(); });
  static constexpr std::array<std::uint8_t, 0> kNoPayload{};
  while (true) {
    if (!clock_->waitFor(wake, kTunnelKeepaliveEvery)) {
      // Either the tunnel closed (nothing to do) or the opener's context
      // ended, which ends the tunnel too.
      (void)close();
      return;
    }
    if (!write(kNoPayload)) {
      (void)close();
      return;
    }
  }
}

void IPTunnel::appendFrame(std::span<const std::uint8_t> payload) {
  const std::size_t at = frames_.size();
  frames_.resize(at + 2 + payload.size());
  frames_[at] = static_cast<std::uint8_t>(payload.size() >> 8U);
  frames_[at + 1] = static_cast<std::uint8_t>(payload.size() & 0xFFU);
  std::ranges::copy(payload, frames_.begin() + static_cast<std::ptrdiff_t>(at + 2));
}

Status IPTunnel::sendFrames() {
  if (frames_.empty()) {
    return {};
  }
  conn_->setWriteDeadline(net::Clock::now() + kTunnelWriteBound);
  Status sent = conn_->write(Context::background(), std::span<const std::uint8_t>(frames_));
  frames_.clear();  // keeps its room
  return sent;
}

Status IPTunnel::write(std::span<const std::uint8_t> payload) {
  std::scoped_lock lock(writeMu_);
  // Waiting frames go first, all in one write with this one.
  appendFrame(payload);
  return sendFrames();
}

Status IPTunnel::writePacket(std::span<const std::uint8_t> packet) {
  if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
    return fail(checked.error());
  }
  if (auto written = write(packet); !written) {
    (void)close();
    return written;
  }
  return {};
}

Status IPTunnel::queuePacket(std::span<const std::uint8_t> packet) {
  if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
    return fail(checked.error());
  }
  std::scoped_lock lock(writeMu_);
  if (frames_.size() + 2 + packet.size() > kTunnelQueuedBytes) {
    if (auto sent = sendFrames(); !sent) {
      (void)close();
      return sent;
    }
  }
  appendFrame(packet);
  return {};
}

Status IPTunnel::flush() {
  std::scoped_lock lock(writeMu_);
  if (auto sent = sendFrames(); !sent) {
    (void)close();
    return sent;
  }
  return {};
}

Result<std::vector<std::uint8_t>> IPTunnel::readPacket() {
  std::scoped_lock lock(readMu_);
  const auto failed = [this](Error error) -> Result<std::vector<std::uint8_t>> {
    (void)close();
    return fail(std::move(error));
  };
  const Context ctx = Context::background();
  while (true) {
    conn_->setReadDeadline(net::Clock::now() + kTunnelReadIdle);
    std::array<std::uint8_t, 2> header{};
    if (auto got = net::readFull(*conn_, ctx, header); !got) {
      return failed(got.error());
    }
    const std::size_t length = std::size_t{be16(header, 0)};
    if (length == 0) {
      continue;  // keepalive
    }
    if (length < kMinIPPacket || length > mtu_) {
      return failed(Error(Code::Denied, "IP frame length " + std::to_string(length)));
    }
    std::vector<std::uint8_t> packet(length);
    if (auto got = net::readFull(*conn_, ctx, packet); !got) {
      return failed(got.error());
    }
    if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
      return failed(checked.error());
    }
    return packet;
  }
}

Status IPTunnel::close() {
  if (closed_.exchange(true)) {
    return {};
  }
  done_.cancel();
  conn_->close();
  // The keepalive task ends on done_; the destructor joins it. Joining here
  // would wait for the task from the task itself, or from a caller that
  // holds what the task needs.
  return {};
}

}  // namespace veraro
