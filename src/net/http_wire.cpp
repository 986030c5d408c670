/*
 * Checks the syntax of HTTP/1.1 request parts, turns a request into wire bytes, and reads replies
 * from a Stream through a Boost.Beast response parser. serializeRequest validates the method,
 * target, Host and headers, serialises a header-only Beast message into one reserved WireBytes
 * buffer, and then appends the body itself. ByteQueue holds bytes read ahead of the parser.
 * ReplyReader feeds that queue to the parser: readHead runs first, then either readBody or
 * readBodyTo continues from the same queue. readBodyTo moves the string-body parser into one with
 * a sink body, so afterwards the reader is spent and reusable() is false. Buffers that may hold
 * secrets are zeroed with secureZero before they are dropped.
 */
#include "net/http_wire.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/ascii.hpp"
#include "base/secret.hpp"
#include "net/address.hpp"

namespace veraro::net {
namespace {

namespace http = boost::beast::http;

// Uses explicit ASCII ranges, so neither the locale nor the sign of char matters, and bytes above
// 0x7F are rejected.
bool isAlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isPort(std::string_view text) {
  // Allows up to five decimal digits, checked before stoul so that it never sees a sign, a space
  // or a huge number. For example, "65535" and "00080" pass, "65536" fails on value, and "080000"
  // fails on length.
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoul(std::string(text)) <= 65535;
}

}  // namespace

// Requires a non-empty run of letters, digits and the fifteen symbols in kSymbols. For example,
// "GET" and "X-Api-Key" pass, while "a b" and "" fail.
bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return isAlphaNumeric(c) || kSymbols.find(c) != std::string_view::npos;
  });
}

// An empty string passes, so empty header values are allowed. Bytes are compared unsigned, so 0x80
// and above pass, while CR, LF and other controls fail, which keeps a value from starting a new
// header line.
bool isFieldValue(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

// Rejects space, every control byte and DEL, so the target cannot split the request line. Bytes
// above 0x7E are rejected as well.
bool isRequestTarget(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F;
  });
}

bool isAuthority(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    const auto literal = IPAddress::parse(text.substr(1, close - 1));
    if (!literal || literal->isV4()) {
      return false;
    }
    const auto rest = text.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && isPort(rest.substr(1)));
  }
  std::string_view host = text;
  // The first colon splits the host from the port. An unbracketed "::1" therefore fails: its host
  // is empty and its port text ":1" is not all digits.
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    if (!isPort(text.substr(colon + 1))) {
      return false;
    }
  }
  // An IPv4 literal passes here as digits and dots without being parsed as an address.
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return isAlphaNumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

WireBytes::~WireBytes() {
  // Zeroes the filled bytes in place before the vector releases its memory.
  secureZero(bytes.data(), bytes.size());
}

Result<WireBytes> serializeRequest(const HttpRequest& request) {
  // An empty host falls back to the authority, so a request only needs one of the two.
  const std::string& host = request.host.empty() ? request.authority : request.host;
  if (!isToken(request.method)) {
    return fail(Code::Config, "HTTP: invalid method");
  }
  if (!isRequestTarget(request.target)) {
    return fail(Code::Config, "HTTP: invalid request target");
  }
  if (host.empty() || !isFieldValue(host)) {
    return fail(Code::Config, "HTTP: invalid Host");
  }
  // Builds a size estimate: 128 bytes are a margin for the version, the Host and Content-Length
  // lines and the blank line. Each header then adds its name, its value and 4 for ": " and CRLF.
  // For example, "GET /" to host "a.b" starts at 3+1+3+128 = 135.
  std::size_t size = request.method.size() + request.target.size() + host.size() + 128;
  for (const auto& header : request.headers) {
    if (!isToken(header.name) || !isFieldValue(header.value)) {
      return fail(Code::Config, "HTTP: invalid header '" + header.name + "'");
    }
    // The transport sets these three headers from the request itself. A caller's copy, compared
    // case-insensitively, would duplicate or contradict them.
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding"}) {
      if (equalFold(header.name, own)) {
        return fail(Code::Config, "HTTP: the header '" + header.name + "' is the transport's");
      }
    }
    size += header.name.size() + header.value.size() + 4;
  }

  // With empty_body, Beast emits only the request line and headers. The body is appended raw
  // afterwards, so it never passes through Beast's buffers.
  http::request<http::empty_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, host);
  for (const auto& header : request.headers) {
    // insert rather than set keeps every caller header, duplicates included, in the given order.
    message.insert(header.name, header.value);
  }
  // A POST, PUT or PATCH with an empty body still sends "Content-Length: 0". Other methods send
  // the header only when they carry a body.
  const bool sized = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                     request.method == "PATCH";
  if (sized) {
    message.set(http::field::content_length, std::to_string(request.body.size()));
  }

  WireBytes wire;
  // One allocation: no stray copies of a token are left behind by growth.
  wire.bytes.reserve(size + request.body.size());
  http::serializer<true, http::empty_body> serializer(message);
  boost::beast::error_code ec;
  do {
    // Each buffer sequence the serializer hands out is copied into wire and consumed in full. The
    // loop runs until the head is done or an error occurs.
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        wire.bytes.insert(wire.bytes.end(), bytes, bytes + buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  } while (!ec && !serializer.is_done());
  // The message's own copy of the header values may hold a token.
  for (const auto& field : message) {
    // Runs before the error check, so the values are zeroed even when serialisation failed.
    secureZero(const_cast<char*>(field.value().data()), field.value().size());
  }
  if (ec) {
    return fail(Code::Config, "HTTP: serialise the request: " + ec.message());
  }
  const auto& body = request.body.view();
  // Places the body directly after the serialised head, within the capacity reserved above.
  wire.bytes.insert(wire.bytes.end(), body.begin(), body.end());
  return wire;
}

ByteQueue::~ByteQueue() {
  secureZero(bytes_.data(), bytes_.size());
}

void ByteQueue::consume(std::size_t count) {
  // A count larger than size() is clamped. Once the queue is empty, both indices return to 0, so
  // the next prepare() can use the whole vector.
  start_ += std::min(count, size());
  if (start_ == end_) {
    start_ = 0;
    end_ = 0;
  }
}

std::span<std::uint8_t> ByteQueue::prepare(std::size_t count) {
  // Space is found in up to two steps: first the unread bytes slide to the front, and only if that
  // is still short is the vector replaced. For example, with a size of 8, start 6, end 8 and count
  // 4, the slide leaves end at 2 and 6 bytes free, so no growth happens. Spans from earlier data()
  // or prepare() calls may move here.
  if (bytes_.size() - end_ < count) {
    if (start_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + start_, size());
      end_ -= start_;
      start_ = 0;
    }
    if (bytes_.size() - end_ < count) {
      // Grow by hand so that the old block is zeroed before it is freed.
      std::vector<std::uint8_t> larger(std::max(bytes_.size() * 2, end_ + count));
      if (end_ > 0) {
        std::memcpy(larger.data(), bytes_.data(), end_);
      }
      secureZero(bytes_.data(), bytes_.size());
      bytes_.swap(larger);
    }
  }
  // These bytes join data() only after commit() is called with the number actually filled.
  return {bytes_.data() + end_, count};
}

// ---- Replies -----------------------------------------------------------------

struct ReplyReader::State {
  http::response_parser<http::string_body> parser;
  // Holds bytes read from the stream that the parser has not taken yet. Whatever remains after the
  // reply is what buffered() returns.
  ByteQueue in;
  // Stores the caller's own limit, which readHead counts against; the parser's limit is one
  // higher.
  std::size_t header_limit = 0;
  bool streamed = false;  // the body went to a sink; the parser is spent
};

ReplyReader::ReplyReader(std::size_t header_limit, std::size_t body_limit, Body body)
    : state_(std::make_unique<State>()) {
  state_->header_limit = header_limit;
  auto& parser = state_->parser;
  // One byte over the limit lets the parser tell a head of exactly the limit
  // from a longer one.
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(header_limit + 1, UINT32_MAX)));
  parser.body_limit(body_limit);
  // With skip, the parser ends the message at the head and takes no body bytes. Anything after the
  // head stays queued.
  if (body == Body::None) {
    parser.skip(true);
  }
}

ReplyReader::~ReplyReader() {
  if (state_) {
    // Zeroes the parser's string body; takeBody may already have emptied it.
    secureZero(state_->parser.get().body());
  }
}

Status ReplyReader::readHead(const Context& ctx, Stream& stream, std::chrono::milliseconds timeout,
                             HeadOutcome& outcome) {
  auto& parser = state_->parser;
  auto& in = state_->in;
  const std::size_t limit = state_->header_limit;
  // One deadline covers the whole head, however many reads it takes. ClearDeadline removes it from
  // the stream on every return path.
  const auto deadline = Clock::now() + timeout;
  stream.setReadDeadline(deadline);
  struct ClearDeadline {
    Stream& stream;
    ~ClearDeadline() { stream.setReadDeadline(std::nullopt); }
  } clear{stream};
  const auto tooLarge = [&] {
    return fail(Code::Unavailable, "the reply headers exceed " + std::to_string(limit) + " bytes");
  };
  std::size_t parsed = 0;  // header bytes the parser has taken (the status line)
  for (;;) {
    if (in.size() > 0) {
      boost::beast::error_code ec;
      // The parser may take only part of the offered bytes; the rest stays queued for the next
      // round.
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      parsed += used;
      // Once the head is complete, the function returns. The only error tolerated alongside a
      // complete head is body_limit, meaning the announced length exceeds the body limit; the
      // caller learns this from the outcome.
      if (parser.is_header_done()) {
        outcome.body_over_limit = ec == http::error::body_limit;
        if (ec && !outcome.body_over_limit) {
          return fail(Code::Unavailable, "malformed reply: " + ec.message());
        }
        return {};
      }
      if (ec == http::error::header_limit) {
        return tooLarge();
      }
      if (ec && ec != http::error::need_more) {
        return fail(Code::Unavailable, "malformed reply: " + ec.message());
      }
      // This check holds the head to the caller's limit and keeps room below positive. For
      // example, with a limit of 100, 60 parsed plus 40 queued bytes and no complete head already
      // fails.
      if (parsed + in.size() >= limit) {
        return tooLarge();
      }
    }
    // Never take more header bytes from the connection than the limit.
    const std::size_t room = limit - parsed - in.size();
    auto n = stream.read(ctx, in.prepare(std::min<std::size_t>(4096, room)));
    if (!n) {
      // An error counts as the head's time-out only if it is a time-out, the deadline has passed
      // and the context is not done. Otherwise it is reported as a failed read.
      if (!ctx.done() && isTimeout(n.error()) && Clock::now() >= deadline) {
        return fail(Error(Code::Unavailable,
                          "no reply headers within " + std::to_string(timeout.count()) + " ms")
                        .wrap(n.error()));
      }
      // connection_lost stays false for cancellation and time-outs, so the caller can tell a
      // broken connection from an expired wait.
      outcome.connection_lost = !ctx.done() && !isTimeout(n.error());
      return fail(Error(Code::Unavailable, "read the reply").wrap(n.error()));
    }
    // A read of zero bytes is the end of the stream.
    if (*n == 0) {
      outcome.connection_lost = true;
      return fail(Code::Unavailable, "the server closed the connection without a reply");
    }
    outcome.got_bytes = true;
    in.commit(*n);
  }
}

HttpResponse ReplyReader::head() const {
  // Copies the status, reason and each header in the parser's order. The result is meaningful only
  // after readHead has succeeded.
  const auto& message = state_->parser.get();
  HttpResponse response;
  response.status = message.result_int();
  response.reason.assign(message.reason().data(), message.reason().size());
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string().data(), field.name_string().size()),
                                std::string(field.value().data(), field.value().size())});
  }
  return response;
}

namespace {

// A body that goes to the caller's sink as it arrives instead of into memory.
struct SinkBody {
  struct value_type {
    // sink is set by readBodyTo before any body bytes arrive. failure records the sink's own error
    // for readBodyWith to return.
    const BodySink* sink = nullptr;
    std::optional<Error> failure;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& /*head*/, value_type& body) : body_(body) {}
    // The announced length is ignored here; the parser enforces body_limit itself.
    void init(const boost::optional<std::uint64_t>& /*length*/, boost::beast::error_code& ec) {
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer piece = *it;
        auto sent = (*body_.sink)(std::span<const std::uint8_t>(
            static_cast<const std::uint8_t*>(piece.data()), piece.size()));
        if (!sent) {
          body_.failure = sent.error();
          ec = http::error::bad_chunk;  // any error stops the parser; the sink's own is reported
          return taken;
        }
        taken += piece.size();
      }
      ec = {};
      return taken;
    }
    // Nothing is buffered, so there is nothing left to flush.
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Reads the rest of a body through `parser`; true when it is over the limit.
template <class Parser>
Result<bool> readBodyWith(const Context& ctx, Stream& stream, Parser& parser, ByteQueue& in,
                          const std::function<bool()>& overLimit,
                          const std::function<std::optional<Error>()>& sinkFailure) {
  // With eager set, a single put parses as much of the queued body as it can, instead of stopping
  // after each chunk header or chunk.
  parser.eager(true);
  while (!parser.is_done()) {
    bool need_more = true;
    // A chunked body ends with its last chunk, which the parser takes whole
    // and which is at least five bytes ("0" CRLF CRLF), so fewer bytes never
    // complete one. Boost.Beast 1.74 asserts that it is offered at least that
    // many once it has seen the last chunk's size line (a debug build would
    // abort on a reply that trickles in), so fewer are not offered.
    constexpr std::size_t kShortestChunkedEnd = 5;
    if (in.size() >= (parser.chunked() ? kShortestChunkedEnd : 1)) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      // The sink's error is checked first, because a sink failure also surfaces as the parser's
      // bad_chunk code.
      if (auto failed = sinkFailure()) {
        return fail(*failed);
      }
      // The callback decides what happens to a partial body and supplies the result, which is true
      // in both uses.
      if (ec == http::error::body_limit) {
        return overLimit();
      }
      if (ec && ec != http::error::need_more) {
        return fail(Code::Unavailable, "malformed reply body: " + ec.message());
      }
      // need_more is false when the parser took bytes without asking for more, so the loop puts
      // again before reading.
      need_more = ec == http::error::need_more || used == 0;
    }
    if (parser.is_done() || !need_more) {
      continue;
    }
    auto n = stream.read(ctx, in.prepare(16384));
    if (!n) {
      return fail(Error(Code::Unavailable, "read the reply body").wrap(n.error()));
    }
    // End of stream completes the body only when the reply's length is set by closing the
    // connection; put_eof then finishes it. Any other body cut short fails.
    if (*n == 0) {
      if (parser.need_eof()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec) {
          return fail(Code::Unavailable, "malformed reply body: " + ec.message());
        }
        break;
      }
      return fail(Code::Unavailable, "the connection ended inside the reply body");
    }
    in.commit(*n);
  }
  // Reaching this point means the whole body was read within the limit.
  return false;
}

}  // namespace

Result<bool> ReplyReader::readBody(const Context& ctx, Stream& stream) {
  auto& parser = state_->parser;
  return readBodyWith(
      ctx, stream, parser, state_->in,
      [&] {
        // The partial body is zeroed before clear(), which would otherwise leave its bytes in the
        // string's memory.
        secureZero(parser.get().body());
        parser.get().body().clear();
        return true;
      },
      [] { return std::optional<Error>{}; });
}

Result<bool> ReplyReader::readBodyTo(const Context& ctx, Stream& stream, std::size_t body_limit,
                                     const BodySink& sink) {
  // Beast's converting constructor carries the parsed head over into a parser with SinkBody. The
  // body limit is set afresh for the streamed body.
  http::response_parser<SinkBody> parser(std::move(state_->parser));
  parser.body_limit(body_limit);
  parser.get().body().sink = &sink;
  auto read = readBodyWith(
      ctx, stream, parser, state_->in, [] { return true; },
      [&] { return parser.get().body().failure; });
  // Set whatever the outcome, so reusable() is false even after a successful streamed read.
  state_->streamed = true;
  return read;
}

SecretString ReplyReader::takeBody() {
  return SecretString(std::move(state_->parser.get().body()));
}

bool ReplyReader::reusable() const {
  // The connection can be reused only when all three hold. Queued bytes mean the server sent more
  // than this reply.
  return !state_->streamed && state_->parser.keep_alive() && state_->in.size() == 0;
}

std::span<const std::uint8_t> ReplyReader::buffered() const {
  return state_->in.data();
}

}  // namespace veraro::net
