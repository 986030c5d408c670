// TCP sockets on Linux: non-blocking descriptors waited on with poll(2). Each
// direction has an eventfd beside the socket, so that a wait ends at once
// when another thread wakes it (cancellation, close, a new deadline).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/linux/unique_fd.hpp"
#include "net/sockets.hpp"

namespace veraro::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

Result<UniqueFd> newEventFd() {
  // Non-blocking, so a drain never waits. Close-on-exec, so child processes do not inherit it.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fd.get() < 0) {
    return fail(Error::fromErrno("eventfd", errno));
  }
  return fd;
}

void signalEventFd(int fd) {
  // Each signal adds one to the counter. poll reports the fd readable while the counter is
  // non-zero, however many signals arrived.
  const std::uint64_t one = 1;
  // A full counter (never reached) or EAGAIN still leaves it readable.
  (void)!::write(fd, &one, sizeof one);
}

void drainEventFd(int fd) {
  // One read returns the counter and resets it to zero, clearing any number of signals at once.
  std::uint64_t value = 0;
  (void)!::read(fd, &value, sizeof value);
}

// Polls `fd` for `events` and `wake_fd` for input until `until`.
WaitResult pollWithWake(int fd, short events, int wake_fd,
                        std::optional<SteadyClock::time_point> until) {
  std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake_fd, POLLIN, 0}};
  // A value of -1 makes poll wait without limit when there is no deadline.
  int timeout_ms = -1;
  if (until) {
    const auto left = *until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) {
      return WaitResult::TimedOut;
    }
    // Round up so that the wait never ends just before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // One poll waits at most 60 s, which also keeps the value within an int. For example, 150 s
    // left gives 60000 ms; poll then returns Woken and the caller waits again.
    timeout_ms = static_cast<int>(std::min<std::int64_t>(ms, 60'000));
  }
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  if (ready <= 0) {
    // EINTR or a slice of a long wait: the caller looks again.
    return ready == 0 && until && SteadyClock::now() >= *until ? WaitResult::TimedOut
                                                               : WaitResult::Woken;
  }
  // The wake fd is checked first, so a wake wins even when the socket is also ready. Draining it
  // keeps the next wait from ending at once.
  if (fds[1].revents != 0) {
    drainEventFd(wake_fd);
    return WaitResult::Woken;
  }
  // Also covers POLLERR and POLLHUP, which poll reports without being asked. The following recv or
  // send then reports the condition.
  return WaitResult::Ready;
}

SocketAddress fromSockaddr(const sockaddr_storage& storage) {
  SocketAddress result;
  // Anything other than AF_INET6 is read as IPv4. resolveBlocking skips other families before
  // calling this.
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    result.ip.family = IPAddress::Family::V6;
    std::memcpy(result.ip.bytes.data(), &in6.sin6_addr, 16);
    result.port = ntohs(in6.sin6_port);
  } else {
    sockaddr_in in4{};
    std::memcpy(&in4, &storage, sizeof in4);
    result.ip.family = IPAddress::Family::V4;
    std::memcpy(result.ip.bytes.data(), &in4.sin_addr, 4);
    result.port = ntohs(in4.sin_port);
  }
  return result;
}

// Returns the length of the family's own struct rather than of sockaddr_storage, as bind and
// connect expect. The port is converted to network order.
std::pair<sockaddr_storage, socklen_t> toSockaddr(const SocketAddress& address) {
  sockaddr_storage storage{};
  if (address.ip.isV4()) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(address.port);
    std::memcpy(&in4.sin_addr, address.ip.bytes.data(), 4);
    std::memcpy(&storage, &in4, sizeof in4);
    return {storage, static_cast<socklen_t>(sizeof in4)};
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port);
  std::memcpy(&in6.sin6_addr, address.ip.bytes.data(), 16);
  std::memcpy(&storage, &in6, sizeof in6);
  return {storage, static_cast<socklen_t>(sizeof in6)};
}

// The end of a connection whose address socketName reports.
enum class SocketEnd { Local, Peer };

Result<SocketAddress> socketName(int fd, SocketEnd end) {
  sockaddr_storage storage{};
  // The length is an in-out argument: it is set to the full storage on entry, and the call reports
  // the length it used.
  socklen_t length = sizeof storage;
  sockaddr* raw = reinterpret_cast<sockaddr*>(&storage);
  const bool peer = end == SocketEnd::Peer;
  const int rc = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
  if (rc != 0) {
    return fail(Error::fromErrno(peer ? "getpeername" : "getsockname", errno));
  }
  return fromSockaddr(storage);
}

int familyOf(const SocketAddress& address) {
  return address.ip.isV4() ? AF_INET : AF_INET6;
}

}  // namespace

// ---- SocketHandle ----------------------------------------------------------

struct SocketHandle::Impl {
  UniqueFd fd;
  // One eventfd per direction, so waking a read wait does not end a concurrent write wait.
  UniqueFd wake_read;
  UniqueFd wake_write;
};

SocketHandle::SocketHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketHandle::~SocketHandle() = default;

namespace {

Result<std::unique_ptr<SocketHandle>> wrapSocket(UniqueFd fd) {
  const int one = 1;
  // Requests and frames go out at once rather than waiting for more bytes.
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto wake_read = newEventFd();
  if (!wake_read) {
    return fail(wake_read.error());
  }
  auto wake_write = newEventFd();
  if (!wake_write) {
    return fail(wake_write.error());
  }
  auto impl = std::make_unique<SocketHandle::Impl>(
      SocketHandle::Impl{std::move(fd), std::move(*wake_read), std::move(*wake_write)});
  return std::make_unique<SocketHandle>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<SocketHandle>> SocketHandle::startConnect(const SocketAddress& address,
                                                                 const SocketPreparation& prepare) {
  UniqueFd fd(::socket(familyOf(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) {
    return fail(Error::fromErrno("socket", errno));
  }
  // The caller's hook sees the bare descriptor before connect, while options that shape the
  // connection attempt can still take effect.
  if (prepare) {
    if (auto prepared = prepare(fd.get()); !prepared) {
      return fail(Error::plain("prepare socket for " + address.text()).wrap(prepared.error()));
    }
  }
  const auto [storage, length] = toSockaddr(address);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length);
  } while (rc != 0 && errno == EINTR);
  // EINPROGRESS is the normal answer on a non-blocking socket. The outcome is read later with
  // connectResult once the socket is writable.
  if (rc != 0 && errno != EINPROGRESS) {
    return fail(Error::fromErrno("connect " + address.text(), errno));
  }
  return wrapSocket(std::move(fd));
}

Status SocketHandle::connectResult() {
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR returns the pending error and clears it; 0 means the connection succeeded.
  if (::getsockopt(impl_->fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return fail(Error::fromErrno("getsockopt SO_ERROR", errno));
  }
  if (error != 0) {
    return fail(Error::fromErrno("connect", error));
  }
  return {};
}

Result<std::optional<std::size_t>> SocketHandle::tryRead(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(impl_->fd.get(), buffer.data(), buffer.size(), 0);
    // Zero means the peer ended the stream. An empty optional means no data is waiting yet and the
    // caller should wait(Read).
    if (n >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<std::size_t>();
    }
    return fail(Error::fromErrno("recv", errno));
  }
}

Result<std::optional<std::size_t>> SocketHandle::tryWrite(std::span<const std::uint8_t> data) {
  for (;;) {
    // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(impl_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      return std::optional<std::size_t>(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::optional<std::size_t>();
    }
    return fail(Error::fromErrno("send", errno));
  }
}

WaitResult SocketHandle::wait(Direction direction, std::optional<SteadyClock::time_point> until) {
  if (direction == Direction::Read) {
    return pollWithWake(impl_->fd.get(), POLLIN, impl_->wake_read.get(), until);
  }
  return pollWithWake(impl_->fd.get(), POLLOUT, impl_->wake_write.get(), until);
}

void SocketHandle::wake(Direction direction) {
  // A wake with no waiter stays pending, so the next wait in that direction returns Woken at once.
  signalEventFd(direction == Direction::Read ? impl_->wake_read.get() : impl_->wake_write.get());
}

Status SocketHandle::shutdownWrite() {
  // Sends end-of-stream to the peer; reading the reply continues.
  if (::shutdown(impl_->fd.get(), SHUT_WR) != 0) {
    return fail(Error::fromErrno("shutdown", errno));
  }
  return {};
}

// Errors are ignored. After this, a waiting poll sees the socket ready and reads return 0.
void SocketHandle::shutdownBoth() {
  (void)::shutdown(impl_->fd.get(), SHUT_RDWR);
}

Result<SocketAddress> SocketHandle::peerAddress() const {
  return socketName(impl_->fd.get(), SocketEnd::Peer);
}

Result<SocketAddress> SocketHandle::localAddress() const {
  return socketName(impl_->fd.get(), SocketEnd::Local);
}

// ---- ListenHandle ----------------------------------------------------------

struct ListenHandle::Impl {
  UniqueFd fd;
  UniqueFd wake;
};

ListenHandle::ListenHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListenHandle::~ListenHandle() = default;

Result<std::unique_ptr<ListenHandle>> ListenHandle::listen(const SocketAddress& address,
                                                           int backlog) {
  UniqueFd fd(::socket(familyOf(address), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) {
    return fail(Error::fromErrno("socket", errno));
  }
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto [storage, length] = toSockaddr(address);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(Error::fromErrno("bind " + address.text(), errno));
  }
  if (::listen(fd.get(), backlog) != 0) {
    return fail(Error::fromErrno("listen", errno));
  }
  auto wake = newEventFd();
  if (!wake) {
    return fail(wake.error());
  }
  return std::make_unique<ListenHandle>(
      std::make_unique<Impl>(Impl{std::move(fd), std::move(*wake)}));
}

Result<std::optional<std::unique_ptr<SocketHandle>>> ListenHandle::tryAccept() {
  using Accepted = std::optional<std::unique_ptr<SocketHandle>>;
  for (;;) {
    // accept4 sets non-blocking and close-on-exec on the new descriptor in the same call; the peer
    // address is not requested.
    UniqueFd fd(::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() >= 0) {
      auto socket = wrapSocket(std::move(fd));
      if (!socket) {
        return fail(socket.error());
      }
      return Accepted(std::move(*socket));
    }
    // A connection that died in the queue is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
      continue;
    }
    // No pending connection: the caller waits with wait() and tries again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Accepted();
    }
    return fail(Error::fromErrno("accept", errno));
  }
}

WaitResult ListenHandle::wait(std::optional<SteadyClock::time_point> until) {
  return pollWithWake(impl_->fd.get(), POLLIN, impl_->wake.get(), until);
}

// Ends a wait() in progress, or the next one if none is running.
void ListenHandle::wake() {
  signalEventFd(impl_->wake.get());
}

Result<SocketAddress> ListenHandle::localAddress() const {
  return socketName(impl_->fd.get(), SocketEnd::Local);
}

// ---- Names and addresses ---------------------------------------------------

std::string IPAddress::text() const {
  // The buffer fits the longest IPv6 text. An empty string is returned if inet_ntop fails.
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const int family_value = isV4() ? AF_INET : AF_INET6;
  if (::inet_ntop(family_value, bytes.data(), buffer.data(), buffer.size()) == nullptr) {
    return {};
  }
  return std::string(buffer.data());
}

Result<std::vector<SocketAddress>> resolveBlocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // No service is passed; the port is written into each result below. The call blocks the calling
  // thread until the lookup ends.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string detail = "resolve " + host + ": " + ::gai_strerror(rc);
    // Only EAI_SYSTEM leaves its cause in errno; other codes are described by gai_strerror alone.
    if (rc == EAI_SYSTEM) {
      return fail(Error::fromErrno(std::move(detail), errno));
    }
    return fail(Error::plain(std::move(detail)));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      continue;
    }
    sockaddr_storage storage{};
    // The copy is clamped to the storage size.
    std::memcpy(&storage, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof storage));
    SocketAddress address = fromSockaddr(storage);
    address.port = port;
    // Duplicate addresses are dropped, keeping first-seen order.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  ::freeaddrinfo(list);
  if (addresses.empty()) {
    return fail(Error::plain("resolve " + host + ": no address"));
  }
  return addresses;
}

}  // namespace veraro::net
