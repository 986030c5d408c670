#pragma once

// The local proxy of proxy mode: an HTTP proxy on loopback that takes only
// CONNECT requests, from processes its gate lets through, and carries each
// accepted connection to the gateway as a CONNECT stream.
//
//   auto gate = std::make_shared<ProcessGate>();
//   auto proxy = startProxy(session, gate, ProxyIPv6::On);
//   ... (*proxy)->addresses() -> {"127.0.0.1:41234", "[::1]:40111"}
//   (*proxy)->close();
//
// The gateway session must outlive the proxy. Grants outlive proxies: a new
// proxy (on new ports) after close() serves the same grants.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "gateway/tunnel_stream_host.hpp"
#include "proxy/process_gate.hpp"

namespace veraro {

// Whether the proxy also listens on [::1] (the configuration's proxy_ipv6).
enum class ProxyIPv6 { Off, On };

// Limits of the proxy; tests shorten them.
struct ProxyOptions {
  // A relayed direction ends when nothing arrives for this long ...
  std::chrono::milliseconds read_idle{60000};
  // ... or a write cannot complete within this.
  std::chrono::milliseconds write_idle{10000};
  // How often a relayed connection's grant is checked again.
  std::chrono::milliseconds recheck_every{250};
  // Paces the re-checks; null: the gateway session's clock.
  std::shared_ptr<const Clock> clock{};
};

class Proxy {
 public:
  ~Proxy();  // closes the proxy and waits for its tasks
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Each listener's address as host:port, 127.0.0.1 first, then [::1].
  [[nodiscard]] std::vector<std::string> addresses() const;

  // Stops listening and cuts every connection; later requests need a new
  // proxy. Safe to call any number of times from any thread; never fails.
  Status close();

  struct State;

 private:
  explicit Proxy(std::shared_ptr<State> state);
  friend Result<std::unique_ptr<Proxy>> startProxy(TunnelStreamHost& client,
                                                   std::shared_ptr<Authorizer> gate, ProxyIPv6 ipv6,
                                                   ProxyOptions options);
  std::shared_ptr<State> state_;
};

// Starts the proxy on a signed-in session: Code::Denied without a gate, the
// session's lease error when it is not signed in, Code::Unavailable when a
// listener cannot be opened (nothing then stays open).
Result<std::unique_ptr<Proxy>> startProxy(TunnelStreamHost& client,
                                          std::shared_ptr<Authorizer> gate, ProxyIPv6 ipv6,
                                          ProxyOptions options = {});

}  // namespace veraro
