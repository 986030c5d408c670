/*
 * Serves HTTP/1.1 over TLS, with one worker thread per connection. start builds the TLS config and
 * listener and runs acceptLoop on its own thread. Each worker runs serve, which does the handshake
 * and then serveRequests: it parses requests with Beast, calls options.handler and writes the
 * reply, repeating while the connection stays alive. A reply with take_over hands the stream, with
 * any bytes already read, to that callback for the rest of the connection. mu guards the shared
 * counts, live streams and workers, and stop cancels ctx, closes the listener and live streams,
 * then joins every thread.
 */
#include "http/server.hpp"

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "net/http_wire.hpp"
#include "net/tcp.hpp"

namespace veraro::testbed {
namespace {

namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::string_body>;

// A failing accept (no descriptors left, say) is retried after a pause that
// doubles up to a limit, so that a lasting failure does not spin.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{10};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};

enum class ReadOutcome : std::uint8_t { Request, End, Refused };

// Buffered bytes are parsed before reading, so a request already received behind the previous one
// is served without another read.
ReadOutcome readRequest(const Context& ctx, net::Stream& stream, RequestParser& parser,
                        net::ByteQueue& in) {
  for (;;) {
    if (in.size() > 0) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      // Only the parsed bytes are consumed; the rest waits for the next request or for a take_over
      // stream.
      in.consume(used);
      if (parser.is_done()) {
        return ReadOutcome::Request;
      }
      if (ec && ec != http::error::need_more) {
        return ReadOutcome::Refused;
      }
      // Progress without an error means more buffered bytes may parse. When no bytes are used, the
      // parser needs more data, so it reads.
      if (!ec && used > 0) {
        continue;
      }
    }
    // Reads up to 4096 bytes; a failed read or the end of the stream ends the connection.
    auto n = stream.read(ctx, in.prepare(4096));
    if (!n || *n == 0) {
      return ReadOutcome::End;
    }
    in.commit(*n);
  }
}

std::string serializeReply(const HttpServerReply& reply) {
  http::response<http::string_body> message;
  message.result(reply.status);
  message.version(11);
  for (const auto& header : reply.headers) {
    message.insert(header.name, header.value);
  }
  message.body() = reply.body;
  // 1xx, 204 and 304 replies get no Content-Length; all others get one for the body size.
  const bool bodiless = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
  if (!bodiless) {
    message.content_length(reply.body.size());
  }
  std::string wire;
  http::serializer<false, http::string_body> serializer(message);
  boost::beast::error_code ec;
  // The serializer hands out buffers in pieces; each is appended and consumed until the message is
  // done or an error stops it.
  do {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  } while (!ec && !serializer.is_done());
  return wire;
}

HttpServerRequest toRequest(RequestParser& parser) {
  auto& message = parser.get();
  HttpServerRequest request;
  request.method.assign(message.method_string().data(), message.method_string().size());
  request.target.assign(message.target().data(), message.target().size());
  // Every field is copied in order, repeated names included.
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string().data(), field.name_string().size()),
                               std::string(field.value().data(), field.value().size())});
  }
  request.body = std::move(message.body());
  return request;
}

}  // namespace

struct HttpServer::State {
  HttpServerOptions options;
  std::shared_ptr<const net::TLSServerConfig> tls;
  std::unique_ptr<net::TcpListener> listener;
  Context ctx = Context::withCancel(Context::background());

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stopped = false;
  std::size_t accepted = 0;
  std::size_t open = 0;
  std::map<std::size_t, net::Stream*> live;  // the streams being served, to close on stop
  struct Worker {
    std::jthread thread;
    // Set last on the worker thread, so pruning joins only threads that have finished.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  std::jthread acceptor;

  Result<std::unique_ptr<net::Stream>> acceptOne() {
    if (options.accept_fault) {
      // An injected accept failure is treated like a real one and goes through the same backoff.
      if (auto fault = options.accept_fault(); !fault) {
        return fail(fault.error());
      }
    }
    return listener->accept(ctx);
  }

  void acceptLoop() {
    std::chrono::milliseconds backoff = kFirstAcceptBackoff;
    for (;;) {
      auto connection = acceptOne();
      if (!connection) {
        // The backoff doubles through 10, 20, 40 up to 640, then stays at 1000 ms. A finished
        // context or a false from waitFor ends the loop.
        if (ctx.done() || !options.clock->waitFor(ctx, backoff)) {
          return;
        }
        backoff = std::min(backoff * 2, kLastAcceptBackoff);
        continue;
      }
      backoff = kFirstAcceptBackoff;
      std::lock_guard lock(mu);
      // stop sets stopped under mu before joining this thread, so a connection accepted during
      // stop is closed instead of getting a worker.
      if (stopped) {
        (*connection)->close();
        return;
      }
      // Finished workers are dropped here, which joins their threads.
      workers.remove_if([](Worker& worker) { return worker.done->load(); });
      // Indices start at 1 and identify the connection both in live and in each request's
      // connection field.
      const std::size_t index = ++accepted;
      ++open;
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(
          Worker{std::jthread([this, index, done, stream = std::move(*connection)]() mutable {
                   serve(index, std::move(stream));
                   {
                     std::lock_guard finished(mu);
                     // Decremented under mu before the notify, so waitForOpenConnections sees the
                     // new count.
                     --open;
                   }
                   changed.notify_all();
                   *done = true;
                 }),
                 done});
    }
  }

  void track(std::size_t index, net::Stream* stream) {
    std::lock_guard lock(mu);
    if (stream == nullptr) {
      live.erase(index);
    } else if (stopped) {
      stream->close();
    } else {
      live[index] = stream;
    }
  }

  void serve(std::size_t index, std::unique_ptr<net::Stream> transport) {
    auto tls_stream = net::tlsAccept(ctx, std::move(transport), *tls);
    if (!tls_stream) {
      return;
    }
    // The ALPN protocol and the client's common name are read before the TLS stream is moved into
    // the generic pointer.
    const std::string alpn = (*tls_stream)->alpnProtocol();
    const auto client_name = (*tls_stream)->peerCommonName();
    std::unique_ptr<net::Stream> stream = std::move(*tls_stream);
    track(index, stream.get());
    serveRequests(index, stream, alpn, client_name);
    track(index, nullptr);
    stream->close();
  }

  // Taken by reference because take_over swaps in a PrefixedStream, which serve then untracks and
  // closes.
  void serveRequests(std::size_t index, std::unique_ptr<net::Stream>& stream,
                     const std::string& alpn, const std::optional<std::string>& client_name) {
    net::ByteQueue in;
    for (;;) {
      // A new parser is made per request, while `in` carries unread bytes across requests.
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.request_header_limit));
      parser.body_limit(options.request_body_limit);
      parser.eager(true);
      // The idle deadline covers reading the whole request.
      stream->setReadDeadline(net::Clock::now() + options.idle_timeout);
      const ReadOutcome outcome = readRequest(ctx, *stream, parser, in);
      if (outcome == ReadOutcome::End) {
        return;
      }
      if (outcome == ReadOutcome::Refused) {
        HttpServerReply refusal;
        refusal.status = 400;
        (void)stream->write(ctx, serializeReply(refusal));
        return;
      }
      const bool keep_alive = parser.keep_alive();
      HttpServerRequest request = toRequest(parser);
      request.connection = index;
      request.alpn = alpn;
      request.client_common_name = client_name;
      HttpServerReply reply = options.handler(request);

      // A delayed reply is held back; when the wait returns true, the connection ends with no
      // reply.
      if (reply.delay.count() > 0 && ctx.waitFor(reply.delay)) {
        return;
      }
      // A raw reply is sent as given, and trailing bytes go out in the same write.
      std::string wire = reply.raw ? *reply.raw : serializeReply(reply);
      wire += reply.trailing;
      if (!stream->write(ctx, wire)) {
        return;
      }
      if (reply.take_over) {
        // Cleared so the idle timeout does not cut off a long-lived take_over stream.
        stream->setReadDeadline(std::nullopt);
        // Bytes the client sent after the request are replayed first to the stream's new owner.
        std::vector<std::uint8_t> ahead(in.data().begin(), in.data().end());
        stream = std::make_unique<net::PrefixedStream>(std::move(stream), std::move(ahead));
        // Tracked again so stop closes the wrapper that take_over reads from.
        track(index, stream.get());
        reply.take_over(*stream, ctx);
        return;
      }
      if (reply.close || !keep_alive) {
        return;
      }
    }
  }
};

HttpServer::HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpServer::~HttpServer() {
  stop();
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpServerOptions options) {
  if (!options.handler) {
    return fail(Error::plain("HTTP server: no handler"));
  }
  auto tls = net::TLSServerConfig::create(std::move(options.tls));
  if (!tls) {
    return fail(tls.error());
  }
  auto listener = net::TcpListener::listen(options.listen);
  if (!listener) {
    return fail(listener.error());
  }
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->tls = std::move(*tls);
  state->listener = std::move(*listener);
  // stop joins this thread, and HttpServer's destructor calls stop, so the raw pointer is not used
  // after the server is gone.
  state->acceptor = std::jthread([raw = state.get()] { raw->acceptLoop(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

void HttpServer::stop() {
  State& state = *state_;
  {
    std::lock_guard lock(state.mu);
    if (state.stopped) {
      // A second call returns at once, so the destructor does nothing more after an explicit stop.
      return;
    }
    state.stopped = true;
  }
  // The order matters: cancel, close the listener so accept returns, join the acceptor so no
  // worker is added, then close the live streams and take the worker list.
  state.ctx.cancel();
  state.listener->close();
  if (state.acceptor.joinable()) {
    state.acceptor.join();
  }
  std::list<State::Worker> workers;
  {
    std::lock_guard lock(state.mu);
    for (auto& [index, stream] : state.live) {
      stream->close();
    }
    workers.swap(state.workers);
  }
  // Joined outside mu because each worker takes mu as it finishes.
  workers.clear();  // joins
}

std::uint16_t HttpServer::port() const {
  return state_->listener->localAddress().port;
}

std::string HttpServer::authority() const {
  return state_->listener->localAddress().text();
}

std::size_t HttpServer::connectionsAccepted() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

std::size_t HttpServer::connectionsOpen() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

bool HttpServer::waitForOpenConnections(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // True once exactly `count` connections are open; false when the timeout passes first.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->open == count; });
}

}  // namespace veraro::testbed
