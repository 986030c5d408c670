#pragma once

// Reading a client's request head at the local proxy (Boost.Beast's parser),
// what the proxy makes of it, and its plain-text replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http_wire.hpp"
#include "net/stream.hpp"

namespace veraro {

// The request line and headers together may take at most this many bytes.
inline constexpr std::size_t kProxyHeaderLimit = 8192;

struct ProxyRequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;  // 10 * major + minor
  // A Content-Length above 0 or any Transfer-Encoding.
  bool has_body = false;
  // The connection may carry another request after the reply.
  bool keep_alive = false;
};

enum class HeadRead {
  Request,    // a whole head; the bytes behind it stay in the queue
  End,        // the client left (or went silent) before a head began
  Malformed,  // not HTTP/1.x
  TooLarge,   // more than kProxyHeaderLimit bytes without the end of the head
};

struct HeadTimeouts {
  // For the first byte of the head, from the call.
  std::chrono::milliseconds first_byte{5000};
  // For the whole head ...
  std::chrono::milliseconds whole{5000};
  // ... counted from the call (a connection's first request), or from the
  // head's first byte (a request after an idle wait).
  enum class From { Call, FirstByte } whole_from = From::Call;
};

// Reads one request head from `stream` into `head`, taking bytes through
// `in`, which holds bytes read earlier and keeps those read beyond the head.
// Never holds more than kProxyHeaderLimit unparsed bytes.
HeadRead readRequestHead(const Context& ctx, net::Stream& stream, net::ByteQueue& in,
                         const HeadTimeouts& timeouts, ProxyRequestHead& head);

// True for a request the proxy relays: CONNECT, HTTP/1.x, no body.
bool isRelayableConnect(const ProxyRequestHead& head);

enum class ReplyConnection { KeepAlive, Close };

// A plain-text reply whose body is `text` and a line feed, with
// Cache-Control "no-store".
std::string plainReply(unsigned status, std::string_view text, ReplyConnection connection);

// The reply that hands the connection over to the relay.
inline constexpr std::string_view kConnectionEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";

}  // namespace veraro
