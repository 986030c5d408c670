#include "proxy/relay.hpp"

#include <thread>
#include <vector>

namespace veraro {
namespace {

// Large enough that a busy direction moves whole TLS records' worth per call.
constexpr std::size_t kCopyBuffer = 65536;

}  // namespace

Status halfClose(net::Stream& stream) {
  if (auto closed = stream.closeWrite(); !closed) {
    stream.close();
    return closed;
  }
  return {};
}

Status copyIdle(const Context& ctx, std::span<const std::uint8_t> first, net::Stream& from,
                net::Stream& to, const RelayLimits& limits) {
  if (!first.empty()) {
    to.setWriteDeadline(net::Clock::now() + limits.write_idle);
    if (auto sent = to.write(ctx, first); !sent) {
      return sent;
    }
  }
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    from.setReadDeadline(net::Clock::now() + limits.read_idle);
    auto n = from.read(ctx, buffer);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return halfClose(to);
    }
    to.setWriteDeadline(net::Clock::now() + limits.write_idle);
    if (auto sent = to.write(ctx, std::span<const std::uint8_t>(buffer.data(), *n)); !sent) {
      return sent;
    }
  }
}

void relay(const Context& ctx, net::Stream& client, std::span<const std::uint8_t> buffered,
           net::Stream& gateway, const RelayLimits& limits) {
  // A direction that fails closes both streams, which ends the other one at
  // once; a direction that ends cleanly has passed the end on and lets the
  // other run to its own end.
  const auto direction = [&](std::span<const std::uint8_t> first, net::Stream& from,
                             net::Stream& to) {
    if (!copyIdle(ctx, first, from, to, limits)) {
      client.close();
      gateway.close();
    }
  };
  std::jthread upstream([&] { direction(buffered, client, gateway); });
  direction({}, gateway, client);
}

}  // namespace veraro
