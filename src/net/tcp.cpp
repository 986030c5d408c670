/*
 * Builds blocking TCP streams, resolution and dialling on top of non-blocking SocketHandle and
 * ListenHandle. Each read, write, connect and accept tries the socket, then waits on it, bounded
 * by the earlier of the stream deadline and the context deadline; close(), cancellation and an
 * earlier deadline interrupt that wait through wake(). Name lookups run on background threads that
 * the caller waits for on a condition variable, which cancellation also signals. dialTCP puts
 * resolution and every connect attempt under one deadline context and tries the addresses in
 * order.
 */
#include "net/tcp.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "net/sockets.hpp"

namespace veraro::net {
namespace {

// closed_ is checked before and after every attempt, so a close() from another thread ends calls
// instead of surfacing errors from the shut-down socket.
class TcpStream final : public Stream {
 public:
  TcpStream(std::unique_ptr<SocketHandle> socket, SocketAddress remote)
      : socket_(std::move(socket)), remote_(remote) {}

  ~TcpStream() override = default;

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) {
      return std::size_t{0};
    }
    return transfer(Direction::Read, ctx, "read", [&] { return socket_->tryRead(buffer); });
  }

  using Stream::write;
  Status write(const Context& ctx, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    // Empty data still makes one tryWrite; a 0-byte result counts as a short write only while
    // bytes remain.
    do {
      auto n = transfer(Direction::Write, ctx, "write",
                        [&] { return socket_->tryWrite(data.subspan(done)); });
      if (!n) {
        return fail(n.error());
      }
      if (*n == 0 && done < data.size()) {
        return fail(Error::plain("write: short write"));
      }
      done += *n;
    } while (done < data.size());
    return {};
  }

  Status closeWrite() override {
    if (closed_) {
      return fail(closedError("close write"));
    }
    return socket_->shutdownWrite();
  }

  void close() override {
    // exchange makes a second close() a no-op. The socket is shut down but not released, then both
    // directions are woken so blocked calls see closed_.
    if (closed_.exchange(true)) {
      return;
    }
    socket_->shutdownBoth();
    socket_->wake(Direction::Read);
    socket_->wake(Direction::Write);
  }

  void setReadDeadline(Deadline deadline) override {
    setDeadlineOf(Direction::Read, read_deadline_, deadline);
  }

  void setWriteDeadline(Deadline deadline) override {
    setDeadlineOf(Direction::Write, write_deadline_, deadline);
  }

  [[nodiscard]] SocketAddress remoteAddress() const override { return remote_; }

 private:
  // A blocked call is woken only when the deadline comes earlier: one that
  // moves later (as with an idle deadline renewed before every read) is
  // picked up when the old one passes, since the call then looks again.
  // That spares a wake-up, and a spurious return from the next wait, per
  // call on streams that renew their deadline all the time.
  void setDeadlineOf(Direction direction, Deadline& slot, Deadline deadline) {
    bool earlier = false;
    {
      std::lock_guard lock(deadline_mu_);
      // A new deadline wakes the waiter only when it is set and earlier than the old one: old 10
      // s, new 3 s wakes; old 3 s, new 10 s does not; clearing the deadline does not.
      earlier = deadline && (!slot || *deadline < *slot);
      slot = deadline;
    }
    if (earlier) {
      socket_->wake(direction);
    }
  }

  Deadline deadlineOf(Direction direction) const {
    std::lock_guard lock(deadline_mu_);
    // Copied under the lock because setDeadlineOf may change it from another thread.
    return direction == Direction::Read ? read_deadline_ : write_deadline_;
  }

  // Runs `attempt` until it does not block, waiting for the socket between
  // attempts.
  template <class Attempt>
  Result<std::size_t> transfer(Direction direction, const Context& ctx, std::string_view operation,
                               Attempt attempt) {
    if (closed_) {
      return fail(closedError(operation));
    }
    if (ctx.done()) {
      return fail(stoppedError(operation, ctx));
    }
    std::optional<Context::Registration> registration;
    for (;;) {
      auto result = attempt();
      // close() may have run during the attempt; the error then reports the closed stream, not the
      // OS failure.
      if (closed_) {
        return fail(closedError(operation));
      }
      if (!result) {
        return fail(result.error());
      }
      if (*result) {
        return **result;
      }
      if (ctx.done()) {
        return fail(stoppedError(operation, ctx));
      }
      // Read again on every pass, so a deadline changed during a wait takes effect. A past
      // deadline still allows the attempt above first.
      const Deadline own = deadlineOf(direction);
      if (own && Clock::now() >= *own) {
        return fail(timeoutError(operation));
      }
      if (!registration) {
        // Registered only once a call must block, and kept until it returns.
        registration = ctx.onCancel([this, direction] { socket_->wake(direction); });
        continue;  // the callback may have run already: look again first
      }
      // Any WaitResult just loops: the checks above decide between retrying, time-out and
      // cancellation.
      socket_->wait(direction, earlier(own, ctx.deadline()));
    }
  }

  std::unique_ptr<SocketHandle> socket_;
  SocketAddress remote_;
  std::atomic<bool> closed_ = false;
  mutable std::mutex deadline_mu_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// ---- Name resolution -------------------------------------------------------

struct Lookup {
  // Shared by the caller and the lookup thread; result and done are written together under mu,
  // then changed is notified.
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;
  Result<std::vector<SocketAddress>> result = fail(Error::plain("resolve: not finished"));
};

// The threads of name lookups. A finished one is joined when the next lookup
// starts; the rest are joined when the process ends.
class LookupThreads {
 public:
  void start(const std::shared_ptr<Lookup>& lookup, std::string host, std::uint16_t port) {
    std::lock_guard lock(mu_);
    // Holding the entry's mutex keeps this from racing the thread that sets done. A finished
    // thread has only its unlock and return left, so the join on erase is short.
    std::erase_if(running_, [](Entry& entry) {
      std::lock_guard entry_lock(entry.lookup->mu);
      return entry.lookup->done;  // the thread is ending; erasing joins it
    });
    // The thread keeps its own shared_ptr, so the Lookup outlives a caller that stopped waiting.
    running_.push_back(Entry{lookup, std::jthread([lookup, host = std::move(host), port] {
                               auto result = resolveBlocking(host, port);
                               std::lock_guard result_lock(lookup->mu);
                               lookup->result = std::move(result);
                               lookup->done = true;
                               lookup->changed.notify_all();
                             })});
  }

 private:
  struct Entry {
    std::shared_ptr<Lookup> lookup;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Entry> running_;
};

// Built once on first use; its destruction at exit joins any lookups still running.
LookupThreads& lookupThreads() {
  static LookupThreads threads;
  return threads;
}

Result<std::unique_ptr<Stream>> connectOne(const Context& ctx, const SocketAddress& address,
                                           Clock::time_point until,
                                           const SocketPreparation& prepare) {
  auto socket = SocketHandle::startConnect(address, prepare);
  if (!socket) {
    return fail(socket.error());
  }
  SocketHandle& handle = **socket;
  // Declared after the socket, so it is destroyed first and no wake can reach a released handle.
  auto registration = ctx.onCancel([&handle] { handle.wake(Direction::Write); });
  for (;;) {
    if (ctx.done()) {
      return fail(stoppedError("connect " + address.text(), ctx));
    }
    const WaitResult waited = handle.wait(Direction::Write, until);
    if (waited == WaitResult::Ready) {
      break;
    }
    // A spurious return or a Woken wait past `until` counts as a time-out too.
    if (waited == WaitResult::TimedOut || Clock::now() >= until) {
      return fail(timeoutError("connect " + address.text()));
    }
  }
  // Writable only means the attempt ended; connectResult tells whether it succeeded.
  if (auto connected = handle.connectResult(); !connected) {
    return fail(Error::plain("connect " + address.text()).wrap(connected.error()));
  }
  auto remote = handle.peerAddress();
  if (!remote) {
    return fail(remote.error());
  }
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(*socket), *remote));
}

}  // namespace

Result<std::vector<SocketAddress>> resolve(const Context& ctx, const std::string& host,
                                           std::uint16_t port) {
  // An IP literal is returned even when ctx has already ended.
  if (auto literal = IPAddress::parse(host)) {
    return std::vector<SocketAddress>{SocketAddress{*literal, port}};
  }
  if (ctx.done()) {
    return fail(stoppedError("resolve " + host, ctx));
  }
  auto lookup = std::make_shared<Lookup>();
  lookupThreads().start(lookup, host, port);
  // The notify happens under the mutex, so it cannot fall between the waiter's predicate check and
  // its sleep.
  auto registration = ctx.onCancel([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->changed.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  lookup->changed.wait(lock, [&] { return lookup->done || ctx.done(); });
  // done wins when both hold. A lookup left here keeps running, and its thread is joined later.
  if (!lookup->done) {
    return fail(stoppedError("resolve " + host, ctx));
  }
  return lookup->result;
}

Result<std::unique_ptr<Stream>> dialTCP(const Context& ctx, std::string_view address,
                                        const DialSettings& settings) {
  // Errors name the rewritten target, not the address asked for.
  const std::string target =
      settings.dial_address ? settings.dial_address(address) : std::string(address);
  const auto host_port = splitHostPort(target);
  if (!host_port) {
    return fail(Error::plain("dial " + target + ": not a host:port address"));
  }
  if (ctx.done()) {
    return fail(stoppedError("dial " + target, ctx));
  }
  const auto deadline = Clock::now() + settings.connect_timeout;
  // dial_ctx ending while ctx has not is how the connect time-out is told apart from the caller's
  // cancellation.
  const Context dial_ctx = Context::withDeadline(ctx, deadline);
  const auto stopped = [&](const Error& cause) -> Error {
    if (ctx.done()) {
      return stoppedError("dial " + target, ctx);
    }
    if (dial_ctx.done()) {
      return timeoutError("dial " + target);
    }
    return Error::plain("dial " + target).wrap(cause);
  };

  auto addresses = resolve(dial_ctx, host_port->host, host_port->port);
  if (!addresses) {
    return fail(stopped(addresses.error()));
  }
  std::optional<Error> first_failure;
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto now = Clock::now();
    if (now >= deadline) {
      break;
    }
    // Share the time left among the addresses left, but give each at least
    // two seconds (or what is left), as one slow address must not starve the
    // others and one good address needs a fair chance.
    const auto left = deadline - now;
    // size() - i is at least 1. With 5 s left and 3 addresses, the share is about 1.67 s, which is
    // raised to 2 s; with 0.5 s left, min() caps the attempt at 0.5 s.
    const auto share = left / static_cast<long>(addresses->size() - i);
    const auto attempt =
        std::min<Clock::duration>(left, std::max<Clock::duration>(share, std::chrono::seconds(2)));
    auto stream = connectOne(dial_ctx, (*addresses)[i], now + attempt, settings.prepare_socket);
    if (stream) {
      return stream;
    }
    // Only the first address's failure is reported.
    if (!first_failure) {
      first_failure = stream.error();
    }
    if (dial_ctx.done()) {
      break;
    }
  }
  // With no attempt made, there is no first failure, so a dial time-out is used as the cause.
  if (ctx.done() || dial_ctx.done() || !first_failure) {
    return fail(stopped(first_failure.value_or(timeoutError("dial " + target))));
  }
  return fail(Error::plain("dial " + target).wrap(*first_failure));
}

// ---- TcpListener -----------------------------------------------------------

TcpListener::TcpListener(std::unique_ptr<ListenHandle> handle, SocketAddress local)
    : handle_(std::move(handle)), local_(local) {}

TcpListener::~TcpListener() = default;

Result<std::unique_ptr<TcpListener>> TcpListener::listen(const SocketAddress& address,
                                                         int backlog) {
  auto handle = ListenHandle::listen(address, backlog);
  if (!handle) {
    return fail(handle.error());
  }
  auto local = (*handle)->localAddress();
  if (!local) {
    return fail(local.error());
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(*handle), *local));
}

Result<std::unique_ptr<Stream>> TcpListener::accept(const Context& ctx) {
  std::optional<Context::Registration> registration;
  for (;;) {
    if (closed_) {
      return fail(closedError("accept"));
    }
    if (ctx.done()) {
      return fail(stoppedError("accept", ctx));
    }
    auto accepted = handle_->tryAccept();
    if (!accepted) {
      return fail(accepted.error());
    }
    if (*accepted) {
      auto remote = (**accepted)->peerAddress();
      if (!remote) {
        // Skips this connection and accepts the next one.
        continue;  // the peer is already gone
      }
      return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(**accepted), *remote));
    }
    if (!registration) {
      registration = ctx.onCancel([this] { handle_->wake(); });
      continue;
    }
    // Bounded only by the context deadline; close() and cancellation wake it.
    handle_->wait(ctx.deadline());
  }
}

void TcpListener::close() {
  // The handle is not released, so a blocked accept() wakes, sees closed_ and fails with
  // closedError.
  closed_ = true;
  handle_->wake();
}

}  // namespace veraro::net
