#pragma once

// What a tunnel stream needs of the gateway session it is opened under: the
// session's lease, the transport the stream is opened on, and the
// registration through which ending the session or pausing its flows closes
// the stream. GatewaySession implements it; the session must outlive its
// streams.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/http.hpp"

namespace veraro {

// At most this many streams are open under one session.
inline constexpr std::size_t kMaxTunnelStreams = 128;

class TunnelStreamHost {
 public:
  // The current session: its token, generation and context.
  struct Lease {
    SecretString token;
    std::string device;
    std::uint64_t generation = 0;
    Context ctx = Context::background();
  };

  virtual ~TunnelStreamHost() = default;

  // The current session; Code::Auth when there is none.
  virtual Result<Lease> lease() const = 0;
  // True while the session's flows are paused.
  [[nodiscard]] virtual bool recovering() const = 0;
  // Ends the session of `generation` (0: whichever is current).
  virtual void invalidate(std::uint64_t generation) = 0;

  // Registers an open stream's closer under the session of `generation`,
  // checked and added in one step so that openers racing for the last place
  // or with a change of session cannot all pass: Code::Auth when that
  // session is no longer current (closed, flows paused, another generation,
  // no token, expired), Code::Denied when kMaxTunnelStreams are registered.
  // The closer runs when the session ends or flows pause. Returns an id for
  // untrackStream.
  virtual Result<std::uint64_t> trackStream(std::uint64_t generation,
                                            std::function<void()> close) = 0;
  virtual void untrackStream(std::uint64_t id) = 0;

  // The gateway URL of the configuration, as written there.
  [[nodiscard]] virtual const std::string& gatewayEndpoint() const = 0;
  // The transport the streams are opened on.
  virtual net::HttpTransport& transport() = 0;
  // The session's clock: it bounds stream openings and paces the IP
  // tunnel's keepalive.
  [[nodiscard]] virtual const std::shared_ptr<const Clock>& clock() const = 0;
};

}  // namespace veraro
