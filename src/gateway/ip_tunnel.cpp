#include "gateway/ip_tunnel.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace veraro {
namespace {

constexpr std::size_t kFramesRoom = kTunnelQueuedBytes + 2 + kMaxTunnelMTU;
static_assert(kTunnelReadBuffer >= 2 + kMaxTunnelMTU, "a whole frame fits the read buffer");

}  // namespace

IPTunnel::IPTunnel(std::unique_ptr<net::Stream> conn, std::size_t mtu,
                   std::shared_ptr<const Clock> clock)
    : conn_(std::move(conn)),
      mtu_(mtu),
      clock_(clock ? std::move(clock) : systemClock()),
      // Room for a full queue and one more frame, so that no packet costs an
      // allocation; neither buffer is cleared, as every byte handed on was
      // written first.
      frames_(std::make_unique_for_overwrite<std::uint8_t[]>(kFramesRoom)),
      received_(std::make_unique_for_overwrite<std::uint8_t[]>(kTunnelReadBuffer)) {}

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
  std::uint8_t* at = frames_.get() + queued_;
  at[0] = static_cast<std::uint8_t>(payload.size() >> 8U);
  at[1] = static_cast<std::uint8_t>(payload.size() & 0xFFU);
  std::ranges::copy(payload, at + 2);
  queued_ += 2 + payload.size();
}

Status IPTunnel::sendFrames() {
  if (queued_ == 0) {
    return {};
  }
  conn_->setWriteDeadline(net::Clock::now() + kTunnelWriteBound);
  Status sent =
      conn_->write(Context::background(), std::span<const std::uint8_t>(frames_.get(), queued_));
  queued_ = 0;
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
  if (queued_ + 2 + packet.size() > kTunnelQueuedBytes) {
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
  // Frames are cut from what each read of the stream brings, so that a
  // burst of small packets costs one read, not two per packet.
  while (true) {
    const std::uint8_t* const at = received_.get() + receivedStart_;
    const std::size_t buffered = receivedEnd_ - receivedStart_;
    std::size_t wanted = 2;
    if (buffered >= 2) {
      const std::size_t length = (std::size_t{at[0]} << 8U) | at[1];
      if (length == 0) {
        receivedStart_ += 2;  // keepalive
        continue;
      }
      if (length < kMinIPPacket || length > mtu_) {
        return failed(Error(Code::Denied, "IP frame length " + std::to_string(length)));
      }
      wanted = 2 + length;
      if (buffered >= wanted) {
        std::vector<std::uint8_t> packet(at + 2, at + wanted);
        receivedStart_ += wanted;
        if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
          return failed(checked.error());
        }
        return packet;
      }
    }
    // The frame is not whole yet: its start moves to the front when the
    // rest would not fit behind it.
    if (receivedStart_ + wanted > kTunnelReadBuffer || receivedStart_ == receivedEnd_) {
      std::memmove(received_.get(), at, buffered);
      receivedStart_ = 0;
      receivedEnd_ = buffered;
    }
    conn_->setReadDeadline(net::Clock::now() + kTunnelReadIdle);
    auto got = conn_->read(
        ctx, std::span(received_.get() + receivedEnd_, kTunnelReadBuffer - receivedEnd_));
    if (!got) {
      return failed(got.error());
    }
    if (*got == 0) {
      return failed(Error::plain("read: unexpected end of stream"));
    }
    receivedEnd_ += *got;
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
