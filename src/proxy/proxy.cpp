#include "proxy/proxy.hpp"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "gateway/tunnel_stream.hpp"
#include "net/http_wire.hpp"
#include "net/tcp.hpp"
#include "proxy/relay.hpp"
#include "proxy/request_head.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

constexpr std::ptrdiff_t kSlots = 64;
// Server limits: the head within 5 s, replies within 10 s, and an idle
// connection between requests kept for 10 s.
constexpr std::chrono::milliseconds kHeaderTimeout = 5s;
constexpr std::chrono::milliseconds kIdleTimeout = 10s;
constexpr std::chrono::milliseconds kReplyTimeout = 10s;
constexpr std::chrono::milliseconds kEstablishedTimeout = 5s;
// A failing accept (no descriptors left, say) is retried after a pause that
// doubles up to a limit.
constexpr std::chrono::milliseconds kFirstAcceptBackoff{5};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};

// What became of a request.
enum class Served {
  Next,      // answered; the connection may carry another request
  Finished,  // answered or relayed; the connection ends
};

}  // namespace

struct Proxy::State {
  State(TunnelStreamHost& host, std::shared_ptr<Authorizer> authorizer, ProxyOptions opts)
      : client(host), gate(std::move(authorizer)), options(std::move(opts)) {}

  TunnelStreamHost& client;
  const std::shared_ptr<Authorizer> gate;
  const ProxyOptions options;
  std::vector<std::string> addresses;  // fixed once started
  const Context done = Context::withCancel(Context::background());
  std::once_flag once;
  std::counting_semaphore<kSlots> slots{kSlots};

  std::mutex mu;  // guards the four below
  // Each released by its serving task when it ends, which closes the port.
  std::vector<std::unique_ptr<net::TcpListener>> listeners;
  std::map<std::uint64_t, net::Stream*> owned;  // connections the server still reads requests on
  std::set<net::Stream*> connections;           // connections handed over to the relay
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers;
  std::uint64_t next_id = 0;
  std::vector<std::jthread> acceptors;

  void close() {
    std::call_once(once, [this] {
      done.cancel(Error::plain("the proxy is closed"));
      std::lock_guard lock(mu);
      for (const auto& listener : listeners) {
        if (listener) {
          listener->close();
        }
      }
      for (const auto& [id, stream] : owned) {
        stream->close();
      }
      for (net::Stream* stream : connections) {
        stream->close();
      }
    });
  }

  void serve(std::size_t index) {
    net::TcpListener* listener = nullptr;
    {
      std::lock_guard lock(mu);
      listener = listeners[index].get();
    }
    acceptLoop(*listener);
    std::lock_guard lock(mu);
    listeners[index].reset();
  }

  void acceptLoop(net::TcpListener& listener) {
    std::chrono::milliseconds backoff = kFirstAcceptBackoff;
    for (;;) {
      auto accepted = listener.accept(done);
      if (done.done()) {
        if (accepted) {
          (*accepted)->close();
        }
        return;
      }
      if (!accepted) {
        if (!options.clock->waitFor(done, backoff)) {
          return;
        }
        backoff = std::min(backoff * 2, kLastAcceptBackoff);
        continue;
      }
      backoff = kFirstAcceptBackoff;
      const LocalConnection connection{listener.localAddress(), (*accepted)->remoteAddress()};
      std::lock_guard lock(mu);
      if (done.done()) {
        (*accepted)->close();
        return;
      }
      std::erase_if(workers, [](const Worker& worker) { return worker.finished->load(); });
      const std::uint64_t id = ++next_id;
      owned[id] = accepted->get();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(Worker{
          std::jthread([this, id, connection, finished, stream = std::move(*accepted)]() mutable {
            serveConnection(id, *stream, connection);
            stream->close();
            {
              std::lock_guard finished_lock(mu);
              owned.erase(id);
              connections.erase(stream.get());
            }
            *finished = true;
          }),
          finished});
    }
  }

  // Reads requests on one connection until it ends or is handed over.
  void serveConnection(std::uint64_t id, net::Stream& stream, const LocalConnection& connection) {
    net::ByteQueue in;
    HeadTimeouts timeouts{kHeaderTimeout, kHeaderTimeout, HeadTimeouts::From::Call};
    for (;;) {
      ProxyRequestHead head;
      switch (readRequestHead(done, stream, in, timeouts, head)) {
        case HeadRead::End:
          return;
        case HeadRead::Malformed:
          reply(stream, plainReply(400, "Bad Request", ReplyConnection::Close));
          return;
        case HeadRead::TooLarge:
          reply(stream, plainReply(431, "Request Header Fields Too Large", ReplyConnection::Close));
          return;
        case HeadRead::Request:
          break;
      }
      if (handle(id, stream, connection, head, in) == Served::Finished) {
        return;
      }
      // Between requests the connection may idle; the next head then has
      // its own time from its first byte.
      timeouts = {kIdleTimeout, kHeaderTimeout, HeadTimeouts::From::FirstByte};
    }
  }

  bool reply(net::Stream& stream, std::string_view wire) {
    stream.setWriteDeadline(net::Clock::now() + kReplyTimeout);
    return static_cast<bool>(stream.write(done, wire));
  }

  // A refusal: the connection carries on when the request allows it and
  // left nothing unread behind its head.
  Served refuse(net::Stream& stream, const ProxyRequestHead& head, unsigned status,
                std::string_view text) {
    const bool again = head.keep_alive && !head.has_body;
    const bool sent = reply(
        stream,
        plainReply(status, text, again ? ReplyConnection::KeepAlive : ReplyConnection::Close));
    return sent && again ? Served::Next : Served::Finished;
  }

  Served handle(std::uint64_t id, net::Stream& stream, const LocalConnection& connection,
                const ProxyRequestHead& head, net::ByteQueue& in) {
    if (!gate->authorize(connection)) {
      return refuse(stream, head, 403, "process_not_authorized");
    }
    if (!isRelayableConnect(head)) {
      return refuse(stream, head, 405, "CONNECT_required");
    }
    if (!slots.try_acquire()) {
      return refuse(stream, head, 429, "busy");
    }
    struct SlotReturn {
      std::counting_semaphore<kSlots>& slots;
      ~SlotReturn() { slots.release(); }
    } slot_return{slots};

    auto gateway = dialConnect(client, done, head.target);
    if (!gateway) {
      return refuse(stream, head, 502, "gateway_denied_or_unavailable");
    }
    net::Stream& upstream = **gateway;
    struct StreamClose {
      net::Stream& stream;
      ~StreamClose() { stream.close(); }
    } stream_close{upstream};
    // Opening the stream took time: the grant may have gone meanwhile.
    if (!gate->authorize(connection)) {
      return refuse(stream, head, 403, "authorization_changed");
    }
    {
      std::lock_guard lock(mu);
      if (done.done()) {
        return Served::Finished;
      }
      owned.erase(id);
      connections.insert(&stream);
    }
    stream.setReadDeadline(std::nullopt);
    stream.setWriteDeadline(net::Clock::now() + kEstablishedTimeout);
    if (!stream.write(done, kConnectionEstablished)) {
      return Served::Finished;
    }
    stream.setWriteDeadline(std::nullopt);

    const Context watching = Context::withCancel(done);
    std::jthread watcher([&] { watch(watching, stream, upstream, connection); });
    relay(done, stream, in.data(), upstream, RelayLimits{options.read_idle, options.write_idle});
    watching.cancel();
    return Served::Finished;
  }

  // Asks the gate again while the connection is relayed; a lapsed grant, or
  // the proxy closing, cuts it.
  void watch(const Context& watching, net::Stream& stream, net::Stream& upstream,
             const LocalConnection& connection) {
    for (;;) {
      if (!options.clock->waitFor(watching, options.recheck_every)) {
        if (done.done()) {
          stream.close();
          upstream.close();
        }
        return;
      }
      if (!gate->authorize(connection)) {
        stream.close();
        upstream.close();
        return;
      }
    }
  }

  // Waits for every task; the proxy is closed.
  void join() {
    for (auto& acceptor : acceptors) {
      if (acceptor.joinable()) {
        acceptor.join();
      }
    }
    std::list<Worker> ending;
    {
      std::lock_guard lock(mu);
      ending.swap(workers);
    }
    ending.clear();  // joins
  }
};

Proxy::Proxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

Proxy::~Proxy() {
  state_->close();
  state_->join();
}

std::vector<std::string> Proxy::addresses() const {
  return state_->addresses;
}

Status Proxy::close() {
  state_->close();
  return {};
}

Result<std::unique_ptr<Proxy>> startProxy(TunnelStreamHost& client,
                                          std::shared_ptr<Authorizer> gate, ProxyIPv6 ipv6,
                                          ProxyOptions options) {
  if (!gate) {
    return fail(Code::Denied, "the proxy needs a process gate");
  }
  if (auto lease = client.lease(); !lease) {
    return fail(lease.error());
  }
  if (!options.clock) {
    options.clock = client.clock();
  }
  auto state = std::make_shared<Proxy::State>(client, std::move(gate), std::move(options));
  std::vector<net::SocketAddress> wanted{{net::IPAddress::v4({127, 0, 0, 1}), 0}};
  if (ipv6 == ProxyIPv6::On) {
    wanted.push_back({*net::IPAddress::parse("::1"), 0});
  }
  for (const auto& address : wanted) {
    auto listener = net::TcpListener::listen(address);
    if (!listener) {
      // The listeners opened so far close with `state`.
      return fail(Error(Code::Unavailable, "listen on " + address.text()).wrap(listener.error()));
    }
    state->addresses.push_back((*listener)->localAddress().text());
    state->listeners.push_back(std::move(*listener));
  }
  for (std::size_t i = 0; i < state->listeners.size(); ++i) {
    state->acceptors.emplace_back([raw = state.get(), i] { raw->serve(i); });
  }
  return std::unique_ptr<Proxy>(new Proxy(std::move(state)));
}

}  // namespace veraro
