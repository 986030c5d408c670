#pragma once

// The pieces of HTTP/1.1 on the wire that the client and small servers
// share: the syntax checks of request parts, request serialisation, a byte
// queue for parsing and the reader of replies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"

namespace veraro::net {

// RFC 9110 token (methods, header names).
bool isToken(std::string_view text);
// A header value: visible characters, spaces, tabs and bytes above 0x7F.
bool isFieldValue(std::string_view text);
// A request target: visible ASCII, not empty.
bool isRequestTarget(std::string_view text);
// host[:port] with a DNS-style name, an IPv4 literal or a bracketed IPv6
// literal, and an optional decimal port.
bool isAuthority(std::string_view text);

// Bytes that may hold secrets (a password in a body, a bearer token in a
// header); zeroed when destroyed.
struct WireBytes {
  std::vector<std::uint8_t> bytes;
  WireBytes() = default;
  WireBytes(WireBytes&&) = default;
  WireBytes& operator=(WireBytes&&) = delete;
  WireBytes(const WireBytes&) = delete;
  WireBytes& operator=(const WireBytes&) = delete;
  ~WireBytes();
};

// The request line, Host, the caller's headers in order, Content-Length when
// there is a body (or the method is POST, PUT or PATCH), the blank line and
// the body. Invalid parts, or headers the transport sets itself (Host,
// Content-Length, Transfer-Encoding), are Code::Config.
Result<WireBytes> serializeRequest(const HttpRequest& request);

// Bytes read ahead of a parser: appended at the end, consumed at the front.
// Its memory is zeroed when destroyed.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  [[nodiscard]] std::span<const std::uint8_t> data() const {
    return {bytes_.data() + start_, end_ - start_};
  }
  [[nodiscard]] std::size_t size() const { return end_ - start_; }
  void consume(std::size_t count);
  // Room for `count` more bytes at the end; commit() what was filled.
  std::span<std::uint8_t> prepare(std::size_t count);
  void commit(std::size_t count) { end_ += count; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// What reading a reply's head found out besides the head.
struct HeadOutcome {
  bool got_bytes = false;        // some reply bytes arrived
  bool connection_lost = false;  // the connection ended or broke (no time-out)
  bool body_over_limit = false;  // the announced length is over the limit
};

// Reads one reply from a stream: the status line and headers, then the body.
// Bytes read from the stream beyond what the reply took stay buffered. Every
// failure is Code::Unavailable.
class ReplyReader {
 public:
  enum class Body {
    Read,  // the reply has a body (its length as announced)
    None,  // a reply to HEAD, or one whose connection is handed over after
           // the head: whatever follows the head is not the reply's
  };
  // At most `header_limit` bytes of status line and headers, and of body
  // `body_limit` bytes.
  ReplyReader(std::size_t header_limit, std::size_t body_limit, Body body);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Reads until the head is complete, within `timeout` (the stream's read
  // deadline while it runs), taking no more header bytes from the stream
  // than the limit.
  Status readHead(const Context& ctx, Stream& stream, std::chrono::milliseconds timeout,
                  HeadOutcome& outcome);
  // The status line and headers of a complete head.
  [[nodiscard]] HttpResponse head() const;
  // Reads the rest of the body; true when it is over the limit (the body
  // read so far is then zeroed and dropped).
  Result<bool> readBody(const Context& ctx, Stream& stream);
  // Reads the rest of the body into `sink` as it arrives, at most
  // `body_limit` bytes; true when it is over the limit. A sink failure ends
  // the read and is returned as it is. The reader keeps no body afterwards.
  Result<bool> readBodyTo(const Context& ctx, Stream& stream, std::size_t body_limit,
                          const BodySink& sink);
  // The body of a completely read reply; leaves it empty.
  SecretString takeBody();
  // True when the connection may carry another request: the reply keeps it
  // alive and nothing was read beyond the reply.
  [[nodiscard]] bool reusable() const;
  // The bytes read beyond what the reply took.
  [[nodiscard]] std::span<const std::uint8_t> buffered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veraro::net
