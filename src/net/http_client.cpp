#include <algorithm>
#include <array>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http.hpp"
#include "net/http_wire.hpp"

namespace veraro::net {
namespace {

namespace http = boost::beast::http;

using ResponseParser = http::response_parser<http::string_body>;

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

Error unavailable(std::string what) {
  return Error(Code::Unavailable, std::move(what));
}

Error unavailable(std::string what, Error cause) {
  return Error(Code::Unavailable, std::move(what)).wrap(std::move(cause));
}

// Where to dial for an authority, and the name its certificate must carry.
struct DialTarget {
  std::string address;  // host:port
  std::string host;
};

std::optional<DialTarget> dialTarget(std::string_view authority) {
  if (!isAuthority(authority)) {
    return std::nullopt;
  }
  if (auto split = splitHostPort(authority)) {
    return DialTarget{std::string(authority), split->host};
  }
  std::string host(authority);
  if (host.starts_with('[')) {
    host = host.substr(1, host.size() - 2);
  }
  return DialTarget{joinHostPort(host, 443), host};
}

// Reads the reply's status line and headers into `parser`, taking at most
// `limit` bytes of header from the connection, within `timeout`.
struct HeadOutcome {
  bool got_bytes = false;        // some reply bytes arrived
  bool connection_lost = false;  // the connection ended or broke (no time-out)
  bool body_over_limit = false;  // the announced length is over the limit
};

Status readHead(const Context& ctx, Stream& stream, ResponseParser& parser, ByteQueue& in,
                std::size_t limit, std::chrono::milliseconds timeout, HeadOutcome& outcome) {
  const auto deadline = Clock::now() + timeout;
  stream.setReadDeadline(deadline);
  struct ClearDeadline {
    Stream& stream;
    ~ClearDeadline() { stream.setReadDeadline(std::nullopt); }
  } clear{stream};
  const auto tooLarge = [&] {
    return fail(unavailable("the reply headers exceed " + std::to_string(limit) + " bytes"));
  };
  std::size_t parsed = 0;  // header bytes the parser has taken (the status line)
  for (;;) {
    if (in.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      parsed += used;
      if (parser.is_header_done()) {
        outcome.body_over_limit = ec == http::error::body_limit;
        if (ec && !outcome.body_over_limit) {
          return fail(unavailable("malformed reply: " + ec.message()));
        }
        return {};
      }
      if (ec == http::error::header_limit) {
        return tooLarge();
      }
      if (ec && ec != http::error::need_more) {
        return fail(unavailable("malformed reply: " + ec.message()));
      }
      if (parsed + in.size() >= limit) {
        return tooLarge();
      }
    }
    // Never take more header bytes from the connection than the limit.
    const std::size_t room = limit - parsed - in.size();
    auto n = stream.read(ctx, in.prepare(std::min<std::size_t>(4096, room)));
    if (!n) {
      if (!ctx.done() && isTimeout(n.error()) && Clock::now() >= deadline) {
        return fail(unavailable(
            "no reply headers within " + std::to_string(timeout.count()) + " ms", n.error()));
      }
      outcome.connection_lost = !ctx.done() && !isTimeout(n.error());
      return fail(unavailable("read the reply", n.error()));
    }
    if (*n == 0) {
      outcome.connection_lost = true;
      return fail(unavailable("the server closed the connection without a reply"));
    }
    outcome.got_bytes = true;
    in.commit(*n);
  }
}

// Reads the rest of the body. Returns true when it is over the limit.
Result<bool> readBody(const Context& ctx, Stream& stream, ResponseParser& parser, ByteQueue& in) {
  parser.eager(true);
  while (!parser.is_done()) {
    bool need_more = true;
    if (in.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      if (ec == http::error::body_limit) {
        return true;
      }
      if (ec && ec != http::error::need_more) {
        return fail(unavailable("malformed reply body: " + ec.message()));
      }
      need_more = ec == http::error::need_more || used == 0;
    }
    if (parser.is_done() || !need_more) {
      continue;
    }
    auto n = stream.read(ctx, in.prepare(16384));
    if (!n) {
      return fail(unavailable("read the reply body", n.error()));
    }
    if (*n == 0) {
      if (parser.need_eof()) {
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (ec) {
          return fail(unavailable("malformed reply body: " + ec.message()));
        }
        break;
      }
      return fail(unavailable("the connection ended inside the reply body"));
    }
    in.commit(*n);
  }
  return false;
}

HttpResponse responseHead(ResponseParser& parser) {
  auto& message = parser.get();
  HttpResponse response;
  response.status = message.result_int();
  response.reason.assign(message.reason().data(), message.reason().size());
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string().data(), field.name_string().size()),
                                std::string(field.value().data(), field.value().size())});
  }
  return response;
}

}  // namespace

const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (sameLetters(header.name, name)) {
      return &header.value;
    }
  }
  return nullptr;
}

// ---- Connections and the idle pool -----------------------------------------

struct HttpTransport::Connection {
  std::unique_ptr<TLSStream> stream;
  std::string address;
  Clock::time_point idle_since{};
  bool reused = false;
};

// Connections kept for reuse, oldest first. A thread closes each one when it
// has been idle for the time-out; it starts with the first kept connection.
class HttpTransport::IdlePool {
 public:
  IdlePool(std::size_t max, std::chrono::milliseconds timeout) : max_(max), timeout_(timeout) {}

  ~IdlePool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (reaper_.joinable()) {
      reaper_.join();
    }
    closeAll();
  }

  // The most recently used live connection to `address`.
  std::optional<Connection> take(const std::string& address) {
    for (;;) {
      std::optional<Connection> found;
      {
        std::lock_guard lock(mu_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->address == address) {
            found = std::move(*it);
            idle_.erase(std::next(it).base());
            break;
          }
        }
      }
      if (!found) {
        return std::nullopt;
      }
      if (stillOpen(*found->stream)) {
        found->reused = true;
        return found;
      }
      found->stream->close();
    }
  }

  void put(Connection connection) {
    std::vector<Connection> evicted;
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty() && idle_.size() >= max_) {
        evicted.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      if (max_ > 0) {
        connection.idle_since = Clock::now();
        idle_.push_back(std::move(connection));
        if (!reaper_.joinable()) {
          reaper_ = std::thread([this] { reap(); });
        }
      } else {
        evicted.push_back(std::move(connection));
      }
    }
    changed_.notify_all();
    for (auto& old : evicted) {
      old.stream->close();
    }
  }

  void closeAll() {
    std::deque<Connection> all;
    {
      std::lock_guard lock(mu_);
      all.swap(idle_);
    }
    changed_.notify_all();
    for (auto& connection : all) {
      connection.stream->close();
    }
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // A kept connection is usable when nothing at all is waiting on it: the
  // server's end or stray bytes make it unfit. A read with a deadline in the
  // past takes only what is there (session tickets are taken in passing).
  static bool stillOpen(TLSStream& stream) {
    stream.setReadDeadline(Clock::now());
    std::array<std::uint8_t, 1> probe{};
    auto got = stream.read(Context::background(), probe);
    stream.setReadDeadline(std::nullopt);
    return !got && isTimeout(got.error());
  }

  // The stop is a flag under `mu_` with a plain condition variable rather than
  // a stop token: the mingw-w64 standard library can lose the wake-up that
  // ends a stop-token wait, leaving the destructor's join hanging.
  void reap() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (idle_.empty()) {
        changed_.wait(lock, [&] { return stopping_ || !idle_.empty(); });
        continue;
      }
      const auto expiry = idle_.front().idle_since + timeout_;
      if (Clock::now() < expiry) {
        changed_.wait_until(lock, expiry);
        continue;
      }
      Connection expired = std::move(idle_.front());
      idle_.pop_front();
      lock.unlock();
      expired.stream->close();
      lock.lock();
    }
  }

  const std::size_t max_;
  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Connection> idle_;
  bool stopping_ = false;
  std::thread reaper_;
};

// ---- HttpTransport ---------------------------------------------------------

HttpTransport::HttpTransport(HttpTransportSettings settings)
    : settings_(std::move(settings)),
      idle_(std::make_unique<IdlePool>(settings_.max_idle_connections, settings_.idle_timeout)) {}

HttpTransport::~HttpTransport() = default;

void HttpTransport::closeIdleConnections() {
  idle_->closeAll();
}

std::size_t HttpTransport::idleConnectionCount() const {
  return idle_->size();
}

Result<HttpTransport::Connection> HttpTransport::connect(const Context& ctx,
                                                         const std::string& address,
                                                         const std::string& host) {
  auto tcp = dialTCP(ctx, address, DialSettings{settings_.dial_timeout, settings_.dial_address});
  if (!tcp) {
    return fail(unavailable("connect to " + address, tcp.error()));
  }
  auto tls =
      tlsConnect(ctx, std::move(*tcp), *settings_.tls, host, settings_.tls_handshake_timeout);
  if (!tls) {
    return fail(unavailable("TLS with " + address, tls.error()));
  }
  return Connection{std::move(*tls), address};
}

Result<HttpResponse> HttpTransport::roundTrip(const Context& ctx, const HttpRequest& request,
                                              std::size_t body_limit) {
  if (!settings_.tls) {
    return fail(Code::Config, "HTTP: no TLS configuration");
  }
  const auto target = dialTarget(request.authority);
  if (!target) {
    return fail(Code::Config, "HTTP: invalid authority '" + request.authority + "'");
  }
  auto wire = serializeRequest(request);
  if (!wire) {
    return fail(wire.error());
  }

  for (int attempt = 0;; ++attempt) {
    std::optional<Connection> connection;
    if (attempt == 0) {
      connection = idle_->take(target->address);
    }
    if (!connection) {
      auto fresh = connect(ctx, target->address, target->host);
      if (!fresh) {
        return fail(fresh.error());
      }
      connection = std::move(*fresh);
    }
    Stream& stream = *connection->stream;
    // A reused connection may have been closed by the server just now; then
    // the request is sent again on a new one when that cannot do harm: it
    // never reached the server (an unfinished record is never processed), or
    // it is idempotent and no reply byte came.
    const bool may_retry = connection->reused && attempt == 0;

    if (auto sent = stream.write(ctx, wire->bytes); !sent) {
      connection->stream->close();
      if (may_retry && !ctx.done()) {
        continue;
      }
      return fail(unavailable("send the request", sent.error()));
    }

    ResponseParser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(settings_.max_response_header_bytes + 1, UINT32_MAX)));
    parser.body_limit(body_limit);
    if (request.method == "HEAD") {
      parser.skip(true);
    }
    ByteQueue in;
    HeadOutcome head;
    if (auto read = readHead(ctx, stream, parser, in, settings_.max_response_header_bytes,
                             settings_.response_header_timeout, head);
        !read) {
      connection->stream->close();
      if (may_retry && head.connection_lost && !head.got_bytes && isIdempotent(request.method)) {
        continue;
      }
      return fail(read.error());
    }

    HttpResponse response = responseHead(parser);
    if (response.status >= 300 && response.status < 400) {
      connection->stream->close();
      return fail(unavailable("redirect refused (status " + std::to_string(response.status) + ")"));
    }
    bool over_limit = head.body_over_limit;
    if (!over_limit) {
      auto body = readBody(ctx, stream, parser, in);
      if (!body) {
        connection->stream->close();
        return fail(body.error());
      }
      over_limit = *body;
    }
    if (over_limit) {
      response.body_over_limit = true;
      secureZero(parser.get().body());
      connection->stream->close();
      return response;
    }
    response.body = SecretString(std::move(parser.get().body()));
    if (parser.keep_alive() && in.size() == 0) {
      idle_->put(std::move(*connection));
    } else {
      connection->stream->close();
    }
    return response;
  }
}

Result<OpenedStream> HttpTransport::openStream(const Context& ctx, const HttpRequest& request) {
  if (!settings_.tls) {
    return fail(Code::Config, "HTTP: no TLS configuration");
  }
  const auto target = dialTarget(request.authority);
  if (!target) {
    return fail(Code::Config, "HTTP: invalid authority '" + request.authority + "'");
  }
  auto wire = serializeRequest(request);
  if (!wire) {
    return fail(wire.error());
  }
  auto connection = connect(ctx, target->address, target->host);
  if (!connection) {
    return fail(connection.error());
  }
  Stream& stream = *connection->stream;
  if (auto sent = stream.write(ctx, wire->bytes); !sent) {
    stream.close();
    return fail(unavailable("send the request", sent.error()));
  }
  ResponseParser parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(settings_.max_response_header_bytes + 1, UINT32_MAX)));
  parser.skip(true);  // whatever follows the headers belongs to the stream
  ByteQueue in;
  HeadOutcome head;
  if (auto read = readHead(ctx, stream, parser, in, settings_.max_response_header_bytes,
                           settings_.response_header_timeout, head);
      !read) {
    stream.close();
    return fail(read.error());
  }
  OpenedStream opened;
  opened.response = responseHead(parser);
  const unsigned status = opened.response.status;
  const bool switched = request.method == "CONNECT" ? status >= 200 && status < 300 : status == 101;
  if (!switched) {
    stream.close();
    return opened;
  }
  opened.buffered.assign(in.data().begin(), in.data().end());
  opened.stream = std::move(connection->stream);
  return opened;
}

}  // namespace veraro::net
