#pragma once

// What a tunnel stream needs of the gateway session it is opened under: the
// session's lease, the transport the stream is opened on, and the
// registration through which ending the session or pausing its flows closes
// the stream. GatewaySession implements it; the session must outlive its
// streams.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/http.hpp"

namespace veraro {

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

  // Registers an open stream's closer; it runs when the session ends or
  // flows pause. Returns an id for untrackStream.
  virtual std::uint64_t trackStream(std::function<void()> close) = 0;
  virtual void untrackStream(std::uint64_t id) = 0;
  // How many streams are registered.
  [[nodiscard]] virtual std::size_t trackedStreams() const = 0;

  // The gateway URL of the configuration, as written there.
  [[nodiscard]] virtual const std::string& gatewayEndpoint() const = 0;
  // The transport the streams are opened on.
  virtual net::HttpTransport& transport() = 0;
};

}  // namespace veraro
