/*
 * Sends HTTPS requests over TLS streams and keeps finished connections in an idle pool for reuse.
 * roundTrip serialises the request once, takes a pooled connection to the same dial address or
 * dials a new one, writes, and then reads the head and body through ReplyReader. It returns the
 * connection to the pool only when the reader says it can carry another request. download and
 * openStream always dial their own connection and never pool it. The pool is guarded by one mutex
 * and owns a reaper thread that closes connections once they have been idle for the configured
 * time.
 */
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/ascii.hpp"
#include "net/http.hpp"
#include "net/http_wire.hpp"

namespace veraro::net {
namespace {

// The methods roundTrip may send again after a reused connection drops before any reply byte.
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

// An authority with a port is dialled as written; one without a port gets 443. "host.test" dials
// "host.test:443", and "[fd00::2]" dials "[fd00::2]:443" with the certificate name "fd00::2",
// since the brackets are stripped.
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

}  // namespace

// The returned pointer points into `headers` and stays valid only while that vector is left
// unchanged; a missing header gives nullptr.
const std::string* findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equalFold(header.name, name)) {
      return &header.value;
    }
  }
  return nullptr;
}

// ---- Connections and the idle pool -----------------------------------------

struct HttpTransport::Connection {
  // The pool key: the host:port the connection was dialled to, compared exactly in take().
  std::unique_ptr<TLSStream> stream;
  std::string address;
  // Set by put(); the reaper closes the connection once this time plus the idle time-out has
  // passed.
  Clock::time_point idle_since{};
  // Set by take(); roundTrip allows its single retry only on a reused connection.
  bool reused = false;
};

// Connections kept for reuse, oldest first. A thread closes each one when it
// has been idle for the time-out; it starts with the first kept connection.
class HttpTransport::IdlePool {
 public:
  IdlePool(std::size_t max, std::chrono::milliseconds timeout) : max_(max), timeout_(timeout) {}

  // The reaper is stopped and joined before closeAll, so it no longer touches the deque or the
  // streams while they are being closed.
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
    // Searches newest first, removing a match under the lock and probing it outside the lock. A
    // dead connection is closed and the search repeats, so several stale connections for one
    // address are cleared in one call.
    for (;;) {
      std::optional<Connection> found;
      {
        std::lock_guard lock(mu_);
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
          if (it->address == address) {
            found = std::move(*it);
            // std::next(it).base() is the forward iterator to the element `it` points at.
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
      // The oldest connections are evicted until there is room. With max_ of 0 nothing is kept,
      // and the new connection itself is closed.
      while (!idle_.empty() && idle_.size() >= max_) {
        evicted.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      if (max_ > 0) {
        connection.idle_since = Clock::now();
        idle_.push_back(std::move(connection));
        // The reaper thread starts with the first kept connection and runs until the pool is
        // destroyed.
        if (!reaper_.joinable()) {
          reaper_ = std::thread([this] { reap(); });
        }
      } else {
        evicted.push_back(std::move(connection));
      }
    }
    // Wakes a reaper that is waiting on an empty pool or on a front that may just have been
    // evicted.
    changed_.notify_all();
    for (auto& old : evicted) {
      old.stream->close();
    }
  }

  void closeAll() {
    closeExcept([](const Stream&) { return false; });
  }

  void closeExcept(const std::function<bool(const Stream&)>& keep) {
    std::deque<Connection> closing;
    {
      std::lock_guard lock(mu_);
      std::deque<Connection> kept;
      // Connections are sorted under the lock and closed after it, so the lock is not held while
      // streams close.
      for (auto& connection : idle_) {
        (keep(*connection.stream) ? kept : closing).push_back(std::move(connection));
      }
      idle_.swap(kept);
    }
    changed_.notify_all();
    for (auto& connection : closing) {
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
    // Only a time-out means nothing was waiting and the connection can be reused; a byte, an end
    // of stream or any other error rejects it.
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
      // The front is the oldest connection, because put() appends with the current time, so its
      // expiry comes first. wait_until also returns on a notify from put or closeExcept, after
      // which the front is checked again.
      const auto expiry = idle_.front().idle_since + timeout_;
      if (Clock::now() < expiry) {
        changed_.wait_until(lock, expiry);
        continue;
      }
      Connection expired = std::move(idle_.front());
      idle_.pop_front();
      // The lock is released while closing, so take() and put() are not blocked behind the close.
      lock.unlock();
      expired.stream->close();
      lock.lock();
    }
  }

  // At most this many connections are kept; 0 keeps none.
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

// Destroying idle_ stops the reaper and closes every kept connection.
HttpTransport::~HttpTransport() = default;

void HttpTransport::closeIdleConnections() {
  idle_->closeAll();
}

void HttpTransport::closeIdleConnectionsExcept(const std::function<bool(const Stream&)>& keep) {
  idle_->closeExcept(keep);
}

std::size_t HttpTransport::idleConnectionCount() const {
  return idle_->size();
}

Result<HttpTransport::Connection> HttpTransport::connect(const Context& ctx,
                                                         const std::string& address,
                                                         const std::string& host) {
  // Dials through the settings' address hook and socket preparation, then runs the TLS handshake
  // naming `host`. The certificate name therefore stays the authority's host even when the hook
  // dials another address.
  auto tcp = dialTCP(
      ctx, address,
      DialSettings{settings_.dial_timeout, settings_.dial_address, settings_.prepare_socket});
  if (!tcp) {
    return fail(unavailable("connect to " + address, tcp.error()));
  }
  auto tls =
      tlsConnect(ctx, std::move(*tcp), *settings_.tls, host, settings_.tls_handshake_timeout);
  if (!tls) {
    return fail(unavailable("TLS with " + address, tls.error()));
  }
  // `address` becomes the pool key: the dial target as written, not the address the hook chose.
  return Connection{std::move(*tls), address};
}

Result<HttpResponse> HttpTransport::roundTrip(const Context& ctx, const HttpRequest& request,
                                              std::size_t body_limit) {
  // These checks run before any connection is made and fail with Code::Config. The request is
  // serialised once, and the same bytes are sent again on a retry.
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

  // There are at most two attempts. Only the first may take a pooled connection, and may_retry is
  // false on the second, so any failure there returns.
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

    // A reply to HEAD has no body, so the reader is told not to read one; otherwise it would wait
    // for the body the headers announce.
    ReplyReader reader(
        settings_.max_response_header_bytes, body_limit,
        request.method == "HEAD" ? ReplyReader::Body::None : ReplyReader::Body::Read);
    HeadOutcome head;
    if (auto read = reader.readHead(ctx, stream, settings_.response_header_timeout, head); !read) {
      connection->stream->close();
      // A failed head read is retried only for an idempotent method, and only when the connection
      // dropped before any reply byte arrived. A failed write, by contrast, is retried for any
      // method.
      if (may_retry && head.connection_lost && !head.got_bytes && isIdempotent(request.method)) {
        continue;
      }
      return fail(read.error());
    }

    // With Redirects::Return, a 3xx reply falls through this check and is read like any other.
    HttpResponse response = reader.head();
    if (response.status >= 300 && response.status < 400 &&
        settings_.redirects == HttpTransportSettings::Redirects::Refuse) {
      connection->stream->close();
      return fail(unavailable("redirect refused (status " + std::to_string(response.status) + ")"));
    }
    bool over_limit = head.body_over_limit;
    if (!over_limit) {
      auto body = reader.readBody(ctx, stream);
      if (!body) {
        connection->stream->close();
        return fail(body.error());
      }
      over_limit = *body;
    }
    // A body over the limit leaves unread bytes on the connection, so the connection is closed
    // instead of pooled, and the reply comes back with an empty body.
    if (over_limit) {
      response.body_over_limit = true;
      connection->stream->close();
      return response;
    }
    response.body = reader.takeBody();
    // Pooled only when ReplyReader judges that the connection can carry another request; otherwise
    // it is closed.
    if (reader.reusable()) {
      idle_->put(std::move(*connection));
    } else {
      connection->stream->close();
    }
    return response;
  }
}

Result<HttpResponse> HttpTransport::download(const Context& ctx, const HttpRequest& request,
                                             std::size_t body_limit, const BodySink& sink) {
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
  // Closes the stream on every return path below, so this connection is never pooled.
  struct CloseStream {
    Stream& stream;
    ~CloseStream() { stream.close(); }
  } closeStream{stream};
  if (auto sent = stream.write(ctx, wire->bytes); !sent) {
    return fail(unavailable("send the request", sent.error()));
  }
  ReplyReader reader(settings_.max_response_header_bytes, body_limit, ReplyReader::Body::Read);
  HeadOutcome head;
  if (auto read = reader.readHead(ctx, stream, settings_.response_header_timeout, head); !read) {
    return fail(read.error());
  }
  HttpResponse response = reader.head();
  // A 3xx reply always fails here, whatever Redirects says. Other non-2xx replies come back with
  // their head only, and no body is read.
  if (response.status >= 300 && response.status < 400) {
    return fail(unavailable("redirect refused (status " + std::to_string(response.status) + ")"));
  }
  if (response.status < 200 || response.status >= 300) {
    return response;
  }
  if (head.body_over_limit) {
    response.body_over_limit = true;
    return response;
  }
  // The body goes to `sink` as it arrives; the returned flag says whether the limit was passed.
  auto body = reader.readBodyTo(ctx, stream, body_limit, sink);
  if (!body) {
    return fail(body.error());
  }
  response.body_over_limit = *body;
  return response;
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
  // Whatever follows the head belongs to the stream.
  ReplyReader reader(settings_.max_response_header_bytes, 0, ReplyReader::Body::None);
  HeadOutcome head;
  if (auto read = reader.readHead(ctx, stream, settings_.response_header_timeout, head); !read) {
    stream.close();
    return fail(read.error());
  }
  OpenedStream opened;
  opened.response = reader.head();
  const unsigned status = opened.response.status;
  // CONNECT succeeds on any 2xx reply, other methods only on 101. A refused switch is still a
  // successful result: the caller reads the status in `response` and finds `stream` empty.
  const bool switched = request.method == "CONNECT" ? status >= 200 && status < 300 : status == 101;
  if (!switched) {
    stream.close();
    return opened;
  }
  // The reader may have read past the head. Those bytes are copied before the stream is moved out,
  // and the caller must deliver them before anything read from the stream.
  opened.buffered.assign(reader.buffered().begin(), reader.buffered().end());
  opened.stream = std::move(connection->stream);
  return opened;
}

}  // namespace veraro::net
