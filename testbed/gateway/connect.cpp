/*
 * Dials CONNECT targets and relays bytes between a client stream and its target. pipeStreams runs
 * one copy direction on a jthread and the other on the caller's thread. A copy ends at end of
 * stream or on an error, and an error closes both streams, so the read of the opposite copy fails
 * as well and it stops.
 */
#include "gateway/connect.hpp"

#include <array>
#include <thread>

#include "net/address.hpp"
#include "net/tcp.hpp"

namespace veraro::testbed {
namespace {

// Copies `from` to `to` until `from` ends; true when it ended cleanly (the
// end then passed on as a half-close).
bool copy(net::Stream& from, net::Stream& to, const Context& ctx) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = from.read(ctx, buffer);
    if (!n) {
      return false;
    }
    if (*n == 0) {
      // Only the write half of `to` is closed, so the other direction can keep running.
      return static_cast<bool>(to.closeWrite());
    }
    if (!to.write(ctx, std::span<const std::uint8_t>(buffer.data(), *n))) {
      return false;
    }
  }
}

}  // namespace

Result<std::unique_ptr<net::Stream>> dialConnectTarget(const Context& ctx, std::string_view target,
                                                       std::chrono::milliseconds timeout) {
  const auto parts = net::splitHostPort(target);
  // A target that splitHostPort rejects, or one with port 0, never reaches the dialler.
  if (!parts || parts->port == 0) {
    return fail(Code::Denied, "CONNECT: not a host:port target");
  }
  net::DialSettings settings;
  settings.connect_timeout = timeout;
  return net::dialTCP(ctx, target, settings);
}

void pipeStreams(net::Stream& client, net::Stream& target, const Context& ctx) {
  const auto fault = [&] {
    client.close();
    target.close();
  };
  // The jthread joins when it leaves scope, so pipeStreams returns only after both directions have
  // ended.
  std::jthread upstream([&] {
    if (!copy(client, target, ctx)) {
      fault();
    }
  });
  if (!copy(target, client, ctx)) {
    fault();
  }
}

}  // namespace veraro::testbed
