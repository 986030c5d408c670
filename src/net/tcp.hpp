#pragma once

// TCP: name resolution, dialling with a connect time-out, and listening.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"
#include "net/sockets.hpp"
#include "net/stream.hpp"

namespace veraro::net {

// Resolves `host` to its addresses with `port`. An IP literal is returned as
// it is. A name is looked up on a thread of its own so that the caller can
// leave when `ctx` ends; the thread of a lookup left behind runs to its end
// and is joined by a later lookup or at exit (never detached).
Result<std::vector<SocketAddress>> resolve(const Context& ctx, const std::string& host,
                                           std::uint16_t port);

// Given the "host:port" a caller asked for, returns the "host:port" to dial
// instead (for instance an address pinned earlier).
using DialAddressHook = std::function<std::string(std::string_view address)>;

struct DialSettings {
  // Bounds name resolution and connecting together.
  std::chrono::milliseconds connect_timeout{5000};
  DialAddressHook dial_address{};  // empty: dial what was asked
  // Sees every socket before it connects; empty: none.
  SocketPreparation prepare_socket{};
};

// Dials "host:port" (an IPv6 literal in brackets), trying each address of
// the host in turn within the connect time-out.
Result<std::unique_ptr<Stream>> dialTCP(const Context& ctx, std::string_view address,
                                        const DialSettings& settings = {});

class ListenHandle;

// A listening TCP socket.
class TcpListener {
 public:
  // Listens on `address` (port 0: a free port).
  static Result<std::unique_ptr<TcpListener>> listen(const SocketAddress& address,
                                                     int backlog = 128);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Waits for the next connection until `ctx` ends or close() is called.
  Result<std::unique_ptr<Stream>> accept(const Context& ctx);
  // Makes accept() return; may be called from any thread.
  void close();

  [[nodiscard]] SocketAddress localAddress() const { return local_; }

 private:
  TcpListener(std::unique_ptr<ListenHandle> handle, SocketAddress local);
  std::unique_ptr<ListenHandle> handle_;
  SocketAddress local_;
  std::atomic<bool> closed_ = false;
};

}  // namespace veraro::net
