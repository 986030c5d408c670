#pragma once

// A small HTTP/1.1 server over TLS for tests and the testbed peers: it
// listens on a loopback port, hands each request to a handler, keeps
// connections alive, lets a handler take over the connection after its reply
// (upgrades, CONNECT), and can misbehave on purpose.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace veraro::testbed {

struct HttpServerRequest {
  std::string method;
  std::string target;
  net::HttpHeaders headers;
  std::string body;
  std::size_t connection = 0;  // which connection it came on, counted from 1
  // The common name of the client certificate, when one was verified.
  std::optional<std::string> client_common_name;
  std::string alpn;  // the application protocol agreed on

  [[nodiscard]] const std::string* header(std::string_view name) const {
    return net::findHeader(headers, name);
  }
};

struct HttpServerReply {
  unsigned status = 200;
  net::HttpHeaders headers{};  // Content-Length is added unless `raw` is set
  std::string body{};

  // Deliberate misbehaviour and special replies.
  std::chrono::milliseconds delay{0};  // wait before sending anything
  std::optional<std::string> raw{};    // sent exactly, instead of the fields above
  std::string trailing{};              // sent in the same write right behind the reply
  bool close = false;                  // close the connection after the reply
  // Runs after the reply on the connection's thread and owns the connection
  // until it returns (an upgraded protocol, a CONNECT tunnel). The stream
  // first yields any bytes the client sent behind its request. `ctx` ends
  // when the server stops.
  std::function<void(net::Stream& stream, const Context& ctx)> take_over{};
};

using HttpHandler = std::function<HttpServerReply(const HttpServerRequest&)>;

struct HttpServerOptions {
  net::SocketAddress listen{net::IPAddress::v4({127, 0, 0, 1}), 0};  // port 0: a free one
  net::TLSServerSettings tls{};
  HttpHandler handler{};
  std::size_t request_header_limit = 16384;
  std::size_t request_body_limit = 1 << 20;
  // How long a connection may keep the server waiting for its next request
  // (or the rest of one) before it is closed, so that idle clients do not
  // hold workers. A connection a handler took over is not bound by it.
  std::chrono::milliseconds idle_timeout{10000};
  // The clock the accept loop backs off on after a failed accept.
  std::shared_ptr<const Clock> clock = systemClock();
  // For tests of the accept loop: runs before each accept, and an error it
  // returns stands for that accept's failure.
  std::function<Status()> accept_fault{};
};

class HttpServer {
 public:
  // Listens on options.listen (by default 127.0.0.1, a free port) and
  // serves until stopped.
  static Result<std::unique_ptr<HttpServer>> start(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Closes the listener and every connection, and waits for their threads.
  void stop();

  [[nodiscard]] std::uint16_t port() const;
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string authority() const;

  [[nodiscard]] std::size_t connectionsAccepted() const;
  [[nodiscard]] std::size_t connectionsOpen() const;
  // Waits until exactly `count` connections are open; false on time-out.
  bool waitForOpenConnections(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace veraro::testbed
