// TCP sockets on Windows: non-blocking Winsock sockets waited on with
// select(). Winsock has no portable way to add a wake-up object to a wait on a
// socket, so waits run in short slices and look at a wake flag between them;
// a wake is therefore seen within one slice (20 ms).

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "net/sockets.hpp"

namespace veraro::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest single select() call, and so the longest a wake() can go unseen; shorter slices notice
// wakes sooner but wake idle waiters more often.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// Runs WSAStartup for Winsock 2.2 once per process; call_once makes concurrent first callers wait
// for that call, and its error code is kept and returned by every later call, so a failed startup
// is not retried.
Status ensureWinsock() {
  static std::once_flag once;
  static int startup_error = 0;
  std::call_once(once, [] {
    WSADATA data{};
    startup_error = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startup_error != 0) {
    return fail(Error::fromWindows("WSAStartup", static_cast<std::uint32_t>(startup_error)));
  }
  return {};
}

// Reads the thread's Winsock error at once, so it must be called right after the failing call,
// before another Winsock call can replace that error.
Error lastSocketError(std::string what) {
  return Error::fromWindows(std::move(what), static_cast<std::uint32_t>(::WSAGetLastError()));
}

// Sole owner of one SOCKET, closed on destruction unless INVALID_SOCKET; a move leaves the source
// holding INVALID_SOCKET so the socket is closed once, and with move assignment deleted an owner
// never switches sockets.
class SocketOwner {
 public:
  explicit SocketOwner(SOCKET socket = INVALID_SOCKET) : socket_(socket) {}
  SocketOwner(SocketOwner&& other) noexcept
      : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  SocketOwner& operator=(SocketOwner&&) = delete;
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;
  ~SocketOwner() {
    if (socket_ != INVALID_SOCKET) {
      ::closesocket(socket_);
    }
  }
  [[nodiscard]] SOCKET get() const { return socket_; }

 private:
  SOCKET socket_;
};

// Non-blocking mode is what makes tryRead, tryWrite, tryAccept and startConnect's connect report
// WSAEWOULDBLOCK instead of stalling the thread.
bool setNonBlocking(SOCKET socket) {
  u_long non_blocking = 1;
  // FIONBIO does not fit the parameter's type (a long) in mingw's headers.
  return ::ioctlsocket(socket, static_cast<long>(static_cast<std::int32_t>(FIONBIO)),
                       &non_blocking) == 0;
}

// Creates a TCP stream socket of `family`, not inherited by child processes and non-blocking; on a
// failure after creation the SocketOwner goes out of scope and closes the socket.
Result<SocketOwner> newSocket(int family) {
  if (auto ready = ensureWinsock(); !ready) {
    return fail(ready.error());
  }
  SocketOwner socket(::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) {
    return fail(lastSocketError("WSASocketW"));
  }
  if (!setNonBlocking(socket.get())) {
    return fail(lastSocketError("ioctlsocket FIONBIO"));
  }
  return socket;
}

// Waits in slices: select() on `socket` for reading, or for writing and for
// the exceptions that report a failed connect.
WaitResult selectSlices(SOCKET socket, Direction direction, std::atomic<bool>& woken,
                        std::optional<SteadyClock::time_point> until) {
  // Each pass first takes the wake flag (exchange clears it, so one wake() ends one wait), then
  // checks the deadline, then selects for one slice.
  for (;;) {
    if (woken.exchange(false)) {
      return WaitResult::Woken;
    }
    auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kWaitSlice);
    if (until) {
      const auto left = *until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        return WaitResult::TimedOut;
      }
      // Waits no longer than the time left, rounded up: 1.5 ms left gives 1500 us, and 0.3 us
      // gives 1 us rather than a zero timeout that would return at once.
      slice = std::min(slice, std::chrono::ceil<std::chrono::microseconds>(left));
    }
    fd_set primary;
    fd_set exceptions;
    FD_ZERO(&primary);
    FD_ZERO(&exceptions);
    FD_SET(socket, &primary);
    FD_SET(socket, &exceptions);
    timeval timeout{};
    timeout.tv_sec = static_cast<long>(slice.count() / 1'000'000);
    timeout.tv_usec = static_cast<long>(slice.count() % 1'000'000);
    // Winsock ignores the first argument of select(); only a write wait passes the exception set.
    const int ready = direction == Direction::Read
                          ? ::select(0, &primary, nullptr, nullptr, &timeout)
                          : ::select(0, nullptr, &primary, &exceptions, &timeout);
    if (ready == SOCKET_ERROR) {
      // The caller tries the operation, which reports the socket's error.
      return WaitResult::Ready;
    }
    // Zero means the slice ran out with nothing ready: loop to look at the wake flag and deadline
    // again.
    if (ready > 0) {
      return WaitResult::Ready;
    }
  }
}

// Reads AF_INET6 storage as IPv6 and anything else as IPv4, port converted from network byte
// order; copying into a typed struct avoids reading the storage through another type.
SocketAddress fromSockaddr(const sockaddr_storage& storage) {
  SocketAddress result;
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

// Returns the sockaddr with its exact size, as bind and connect need; any address that is not V4
// is written as IPv6 with all 16 bytes.
std::pair<sockaddr_storage, int> toSockaddr(const SocketAddress& address) {
  sockaddr_storage storage{};
  if (address.ip.isV4()) {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(address.port);
    std::memcpy(&in4.sin_addr, address.ip.bytes.data(), 4);
    std::memcpy(&storage, &in4, sizeof in4);
    return {storage, static_cast<int>(sizeof in4)};
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address.port);
  std::memcpy(&in6.sin6_addr, address.ip.bytes.data(), 16);
  std::memcpy(&storage, &in6, sizeof in6);
  return {storage, static_cast<int>(sizeof in6)};
}

// The end of a connection whose address socketName reports.
enum class SocketEnd { Local, Peer };

// `length` starts at the full storage size so either family fits; an error names whichever call
// failed.
Result<SocketAddress> socketName(SOCKET socket, SocketEnd end) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  sockaddr* raw = reinterpret_cast<sockaddr*>(&storage);
  const bool peer = end == SocketEnd::Peer;
  const int rc = peer ? ::getpeername(socket, raw, &length) : ::getsockname(socket, raw, &length);
  if (rc != 0) {
    return fail(lastSocketError(peer ? "getpeername" : "getsockname"));
  }
  return fromSockaddr(storage);
}

int familyOf(const SocketAddress& address) {
  return address.ip.isV4() ? AF_INET : AF_INET6;
}

// recv and send take an int length: a buffer over INT_MAX bytes is offered as INT_MAX, so one call
// moves at most that and the caller sees a short count.
int clampedSize(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

// ---- SocketHandle ----------------------------------------------------------

struct SocketHandle::Impl {
  explicit Impl(SocketOwner owner) : socket(std::move(owner)) {}
  SocketOwner socket;
  // Set by wake(Read) and taken by the next Read wait; one flag per direction keeps a reader and a
  // writer from consuming each other's wakes.
  std::atomic<bool> woken_read = false;
  std::atomic<bool> woken_write = false;
};

SocketHandle::SocketHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SocketHandle::~SocketHandle() = default;

namespace {

// startConnect and tryAccept both hand their sockets here; a TCP_NODELAY failure is ignored, since
// the socket still works without it.
std::unique_ptr<SocketHandle> wrapSocket(SocketOwner socket) {
  BOOL no_delay = TRUE;
  // Requests and frames go out at once rather than waiting for more bytes.
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY,
                     reinterpret_cast<const char*>(&no_delay), sizeof no_delay);
  return std::make_unique<SocketHandle>(std::make_unique<SocketHandle::Impl>(std::move(socket)));
}

}  // namespace

// Begins a connect without waiting: on a non-blocking socket connect normally fails with
// WSAEWOULDBLOCK, meaning in progress, so the caller waits for Write and then calls connectResult.
// A failing `prepare` closes the socket.
Result<std::unique_ptr<SocketHandle>> SocketHandle::startConnect(const SocketAddress& address,
                                                                 const SocketPreparation& prepare) {
  auto socket = newSocket(familyOf(address));
  if (!socket) {
    return fail(socket.error());
  }
  if (prepare) {
    if (auto prepared = prepare(static_cast<std::intptr_t>(socket->get())); !prepared) {
      return fail(Error::plain("prepare socket for " + address.text()).wrap(prepared.error()));
    }
  }
  const auto [storage, length] = toSockaddr(address);
  if (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      return fail(
          Error::fromWindows("connect " + address.text(), static_cast<std::uint32_t>(error)));
    }
  }
  return wrapSocket(std::move(*socket));
}

// Reads the socket's pending error through SO_ERROR, where 0 means the connect went through;
// meaningful once a Write wait has returned Ready.
Status SocketHandle::connectResult() {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(impl_->socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
    return fail(lastSocketError("getsockopt SO_ERROR"));
  }
  if (error != 0) {
    return fail(Error::fromWindows("connect", static_cast<std::uint32_t>(error)));
  }
  return {};
}

// A count of 0 is recv's report that the peer closed its side (or an empty buffer); an empty
// optional means nothing is there yet and the caller waits for Read.
Result<std::optional<std::size_t>> SocketHandle::tryRead(std::span<std::uint8_t> buffer) {
  const int n = ::recv(impl_->socket.get(), reinterpret_cast<char*>(buffer.data()),
                       clampedSize(buffer.size()), 0);
  if (n >= 0) {
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    return std::optional<std::size_t>();
  }
  return fail(Error::fromWindows("recv", static_cast<std::uint32_t>(error)));
}

// The count may be smaller than data.size(), leaving the rest for the caller; an empty optional
// means the send buffer is full and the caller waits for Write.
Result<std::optional<std::size_t>> SocketHandle::tryWrite(std::span<const std::uint8_t> data) {
  const int n = ::send(impl_->socket.get(), reinterpret_cast<const char*>(data.data()),
                       clampedSize(data.size()), 0);
  if (n >= 0) {
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    return std::optional<std::size_t>();
  }
  return fail(Error::fromWindows("send", static_cast<std::uint32_t>(error)));
}

// Uses this direction's flag, so wake(direction) ends only that direction's wait.
WaitResult SocketHandle::wait(Direction direction, std::optional<SteadyClock::time_point> until) {
  auto& woken = direction == Direction::Read ? impl_->woken_read : impl_->woken_write;
  return selectSlices(impl_->socket.get(), direction, woken, until);
}

// With no waiter the flag stays set, and the next wait in that direction returns Woken at once.
void SocketHandle::wake(Direction direction) {
  (direction == Direction::Read ? impl_->woken_read : impl_->woken_write) = true;
}

// Sends the end of the stream while reads still work, so the peer's remaining data can still be
// drained.
Status SocketHandle::shutdownWrite() {
  if (::shutdown(impl_->socket.get(), SD_SEND) != 0) {
    return fail(lastSocketError("shutdown"));
  }
  return {};
}

void SocketHandle::shutdownBoth() {
  (void)::shutdown(impl_->socket.get(), SD_BOTH);
}

Result<SocketAddress> SocketHandle::peerAddress() const {
  return socketName(impl_->socket.get(), SocketEnd::Peer);
}

Result<SocketAddress> SocketHandle::localAddress() const {
  return socketName(impl_->socket.get(), SocketEnd::Local);
}

// ---- ListenHandle ----------------------------------------------------------

struct ListenHandle::Impl {
  explicit Impl(SocketOwner owner) : socket(std::move(owner)) {}
  SocketOwner socket;
  std::atomic<bool> woken = false;
};

ListenHandle::ListenHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListenHandle::~ListenHandle() = default;

// Sets the exclusive option before bind, where it takes effect, then binds and listens; any
// failure drops `socket`, closing it.
Result<std::unique_ptr<ListenHandle>> ListenHandle::listen(const SocketAddress& address,
                                                           int backlog) {
  auto socket = newSocket(familyOf(address));
  if (!socket) {
    return fail(socket.error());
  }
  // Another process must not take over the port while this one listens.
  BOOL exclusive = TRUE;
  (void)::setsockopt(socket->get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  const auto [storage, length] = toSockaddr(address);
  if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    return fail(lastSocketError("bind " + address.text()));
  }
  if (::listen(socket->get(), backlog) != 0) {
    return fail(lastSocketError("listen"));
  }
  return std::make_unique<ListenHandle>(std::make_unique<Impl>(std::move(*socket)));
}

// Loops only past connections reset while queued; an empty optional means the queue is empty and
// the caller waits on the listener before retrying.
Result<std::optional<std::unique_ptr<SocketHandle>>> ListenHandle::tryAccept() {
  using Accepted = std::optional<std::unique_ptr<SocketHandle>>;
  for (;;) {
    SocketOwner accepted(::accept(impl_->socket.get(), nullptr, nullptr));
    if (accepted.get() != INVALID_SOCKET) {
      // Accepted sockets inherit the listener's non-blocking mode; set it
      // anyway so that the rule does not depend on that.
      if (!setNonBlocking(accepted.get())) {
        return fail(lastSocketError("ioctlsocket FIONBIO"));
      }
      return Accepted(wrapSocket(std::move(accepted)));
    }
    const int error = ::WSAGetLastError();
    // A connection that died in the queue is not the listener's failure.
    if (error == WSAECONNRESET) {
      continue;
    }
    if (error == WSAEWOULDBLOCK) {
      return Accepted();
    }
    return fail(Error::fromWindows("accept", static_cast<std::uint32_t>(error)));
  }
}

// A listening socket turns readable when a connection is queued, so Ready means tryAccept has
// work.
WaitResult ListenHandle::wait(std::optional<SteadyClock::time_point> until) {
  return selectSlices(impl_->socket.get(), Direction::Read, impl_->woken, until);
}

void ListenHandle::wake() {
  impl_->woken = true;
}

Result<SocketAddress> ListenHandle::localAddress() const {
  return socketName(impl_->socket.get(), SocketEnd::Local);
}

// ---- Names and addresses ---------------------------------------------------

std::string IPAddress::text() const {
  std::array<char, INET6_ADDRSTRLEN> buffer{};
  const int family_value = isV4() ? AF_INET : AF_INET6;
  if (::inet_ntop(family_value, bytes.data(), buffer.data(), buffer.size()) == nullptr) {
    return {};
  }
  return std::string(buffer.data());
}

// Blocks the calling thread in getaddrinfo; no service is asked for, so the port is written into
// each result afterwards.
Result<std::vector<SocketAddress>> resolveBlocking(const std::string& host, std::uint16_t port) {
  if (auto ready = ensureWinsock(); !ready) {
    return fail(ready.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    return fail(Error::fromWindows("resolve " + host, static_cast<std::uint32_t>(rc)));
  }
  std::vector<SocketAddress> addresses;
  // Keeps IPv4 and IPv6 entries in the resolver's order and drops repeats of an address already
  // kept, by a linear search.
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      continue;
    }
    sockaddr_storage storage{};
    // The copy is capped at sizeof storage so a longer ai_addrlen cannot run past it.
    std::memcpy(&storage, entry->ai_addr,
                std::min<std::size_t>(static_cast<std::size_t>(entry->ai_addrlen), sizeof storage));
    SocketAddress address = fromSockaddr(storage);
    address.port = port;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  ::freeaddrinfo(list);
  // A list holding only other families counts as failure, so success always carries at least one
  // address.
  if (addresses.empty()) {
    return fail(Error::plain("resolve " + host + ": no address"));
  }
  return addresses;
}

}  // namespace veraro::net
