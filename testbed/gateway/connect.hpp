#pragma once

// The gateway's side of CONNECT streams: the target is dialled before the
// 200 reply, then bytes are piped both ways.

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/stream.hpp"

namespace veraro::testbed {

// Dials the "host:port" `target` over TCP. A malformed target or port 0 is
// Code::Denied; a failed dial keeps the dialler's error.
Result<std::unique_ptr<net::Stream>> dialConnectTarget(const Context& ctx, std::string_view target,
                                                       std::chrono::milliseconds timeout);

// Copies bytes both ways until both sides have ended their halves, passing
// each end on as a half-close; a failure on either side closes both. Returns
// once both directions are done. Neither stream is closed on a clean end.
void pipeStreams(net::Stream& client, net::Stream& target, const Context& ctx);

}  // namespace veraro::testbed
