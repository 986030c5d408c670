#pragma once

// TCP sockets and name resolution, as the net layer needs them from the OS. The net layer builds
// deadlines, cancellation and streams on top; nothing here knows about contexts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace veraro::net {

enum class Direction : std::uint8_t { Read, Write };

// Called with the OS handle of a new socket (a file descriptor, or a SOCKET
// on Windows) before it connects, for options that must be set first (the
// mark the Linux protection table lets through). A failure abandons the
// connection.
using SocketPreparation = std::function<Status(std::intptr_t native)>;
enum class WaitResult : std::uint8_t { Ready, Woken, TimedOut };

// A non-blocking TCP socket. One thread may read and another write at the
// same time; wake(), shutdown*() and the address queries may be called from
// any thread. The OS handle is released by the destructor only, so a thread
// blocked in wait() never sees its handle reused.
class SocketHandle {
 public:
  struct Impl;
  explicit SocketHandle(std::unique_ptr<Impl> impl);
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle();

  // Starts connecting to `address`, after `prepare` (when given) has seen
  // the socket; the socket turns writable when the attempt has ended, and
  // connectResult() then tells how.
  static Result<std::unique_ptr<SocketHandle>> startConnect(const SocketAddress& address,
                                                            const SocketPreparation& prepare = {});
  [[nodiscard]] Status connectResult();

  // nullopt: the call would block. A read of 0 bytes is the peer's end.
  Result<std::optional<std::size_t>> tryRead(std::span<std::uint8_t> buffer);
  Result<std::optional<std::size_t>> tryWrite(std::span<const std::uint8_t> data);

  // Blocks until the socket is ready for `direction`, wake(direction) was
  // called (also before this call, since the last wait that returned Woken),
  // or `until` passed. Spurious returns are allowed: callers try again.
  WaitResult wait(Direction direction, std::optional<std::chrono::steady_clock::time_point> until);
  void wake(Direction direction);

  Status shutdownWrite();
  // Ends both directions (the peer reads the end) without releasing the
  // handle.
  void shutdownBoth();

  [[nodiscard]] Result<SocketAddress> peerAddress() const;
  [[nodiscard]] Result<SocketAddress> localAddress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A listening TCP socket, with the same waiting rules.
class ListenHandle {
 public:
  struct Impl;
  explicit ListenHandle(std::unique_ptr<Impl> impl);
  ListenHandle(const ListenHandle&) = delete;
  ListenHandle& operator=(const ListenHandle&) = delete;
  ~ListenHandle();

  static Result<std::unique_ptr<ListenHandle>> listen(const SocketAddress& address, int backlog);

  // nullopt: no connection is waiting.
  Result<std::optional<std::unique_ptr<SocketHandle>>> tryAccept();
  WaitResult wait(std::optional<std::chrono::steady_clock::time_point> until);
  void wake();

  [[nodiscard]] Result<SocketAddress> localAddress() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves a host name to its addresses (blocks; the net layer runs it on a
// thread of its own).
Result<std::vector<SocketAddress>> resolveBlocking(const std::string& host, std::uint16_t port);

}  // namespace veraro::net
