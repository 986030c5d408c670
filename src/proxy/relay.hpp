#pragma once

// The relay between a client connection and its gateway stream: two copy
// tasks, each reading through an idle deadline and writing through another.

#include <chrono>
#include <cstdint>
#include <span>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"

namespace veraro {

struct RelayLimits {
  // A read waits at most this long for the next bytes ...
  std::chrono::milliseconds read_idle{60000};
  // ... and a write at most this long to complete.
  std::chrono::milliseconds write_idle{10000};
};

// Ends the sending side of `stream` (the peer reads the end), or the whole
// stream when it cannot end one side alone.
Status halfClose(net::Stream& stream);

// Copies `first`, then everything `from` sends, to `to`; a clean end of
// `from` half-closes `to`. Fails on a read, write or idle time-out.
Status copyIdle(const Context& ctx, std::span<const std::uint8_t> first, net::Stream& from,
                net::Stream& to, const RelayLimits& limits);

// Relays between `client` and `gateway` until both directions have ended:
// `buffered` (bytes the client sent behind its request head) goes to the
// gateway ahead of the rest. The first direction that fails closes both
// streams, which ends the other.
void relay(const Context& ctx, net::Stream& client, std::span<const std::uint8_t> buffered,
           net::Stream& gateway, const RelayLimits& limits);

}  // namespace veraro
