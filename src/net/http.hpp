#pragma once

// An HTTP/1.1 client over TLS 1.3 with a small pool of kept-alive
// connections. It never uses a proxy and never follows a redirect: a 3xx
// reply is a failure, or, where the settings ask for it, handed back to the
// caller as it came.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/stream.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

namespace veraro::net {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header named `name` (letter case ignored).
const std::string* findHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method{};     // "GET", "POST", "CONNECT", ...
  std::string authority{};  // host[:port] as written in the URL: dialled (on
                            // port 443 when it names none) and sent as Host
  std::string target{};     // "/v1/login"; for CONNECT the "host:port" to reach
  std::string host{};       // the Host header when it differs from `authority`
  HttpHeaders headers{};    // sent after Host, in this order
  SecretString body{};      // sent with a Content-Length when not empty, and
                            // always for POST, PUT and PATCH
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  HttpHeaders headers;
  SecretString body;
  // The body was longer than the caller's limit: `body` is then empty.
  bool body_over_limit = false;
};

// Receives a streamed reply body piece by piece; a failure stops the read.
using BodySink = std::function<Status(std::span<const std::uint8_t> piece)>;

// The result of opening a raw stream with an upgrade or a CONNECT.
struct OpenedStream {
  HttpResponse response;  // status line and headers (never a body)
  // Set when the server switched protocols (101) or, for CONNECT, agreed
  // (2xx); otherwise the connection is already closed.
  std::unique_ptr<Stream> stream;
  // Bytes that arrived right behind the reply headers: the first bytes of
  // the stream, to be delivered before anything read from `stream`.
  std::vector<std::uint8_t> buffered;
};

struct HttpTransportSettings {
  std::shared_ptr<const TLSClientConfig> tls{};  // required: HTTPS only
  DialAddressHook dial_address{};                // empty: dial the request's authority
  SocketPreparation prepare_socket{};            // sees each socket before it connects
  std::chrono::milliseconds dial_timeout{5000};
  std::chrono::milliseconds tls_handshake_timeout{5000};
  // From the end of writing a request to the end of the reply's headers.
  std::chrono::milliseconds response_header_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  std::size_t max_idle_connections = 4;
  std::size_t max_response_header_bytes = 16384;
  // What a 3xx reply to roundTrip() is.
  enum class Redirects {
    Refuse,  // a failure (Code::Unavailable)
    Return,  // a reply like any other, for the caller to act on
  };
  Redirects redirects = Redirects::Refuse;
};

// Sends requests over kept-alive connections. Thread-safe. The server's TLS
// name is the host of each request's authority, whatever the dial hook
// returns.
//
// Failures carry Code::Unavailable (the connection, TLS, a time-out, the
// caller's context ending, a malformed reply, headers over the limit, a
// refused redirect), except a request that cannot be built: Code::Config.
class HttpTransport {
 public:
  explicit HttpTransport(HttpTransportSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `request` and reads the whole reply, its body up to `body_limit`
  // bytes. Redirects are never followed; a 3xx reply is a failure unless
  // the settings return it.
  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& request,
                                 std::size_t body_limit);

  // Sends `request` on a connection of its own; the body of a 2xx reply goes
  // to `sink` as it arrives (at most `body_limit` bytes: beyond that
  // `body_over_limit` is set and the read stops), any other reply comes
  // back with its head only. The connection is never reused.
  Result<HttpResponse> download(const Context& ctx, const HttpRequest& request,
                                std::size_t body_limit, const BodySink& sink);

  // Sends `request` on a connection of its own and reads the reply's
  // headers; on a 101 (or a 2xx to CONNECT) hands the connection over.
  Result<OpenedStream> openStream(const Context& ctx, const HttpRequest& request);

  // Closes the connections kept for reuse.
  void closeIdleConnections();
  // Closes the kept connections for which `keep` is false; the others stay
  // for reuse.
  void closeIdleConnectionsExcept(const std::function<bool(const Stream&)>& keep);
  [[nodiscard]] std::size_t idleConnectionCount() const;

 private:
  struct Connection;
  class IdlePool;

  Result<Connection> connect(const Context& ctx, const std::string& address,
                             const std::string& host);

  HttpTransportSettings settings_;
  std::unique_ptr<IdlePool> idle_;
};

}  // namespace veraro::net
