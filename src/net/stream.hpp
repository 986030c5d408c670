#pragma once

// A bidirectional byte stream (a TCP connection, a TLS session over one, or a
// wrapper of either) with deadlines and cancellation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/address.hpp"

namespace veraro::net {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Rules shared by every stream:
// - One reader and one writer may work at the same time; close() may be
//   called from any thread at any time and makes blocked calls return.
// - A call ends when its context ends (with an error wrapping the context's
//   cause) or when the stream's deadline for its direction passes (with an
//   error for which isTimeout() holds), within 50 ms. A call made after its
//   context ended fails without I/O. A deadline in the past still lets a call
//   take what is available at once.
// - Deadlines stay until changed; changing one also affects a blocked call.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most buffer.size() bytes and returns how many; 0 means the peer
  // ended its side of the stream (or `buffer` was empty).
  virtual Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`, or fails.
  virtual Status write(const Context& ctx, std::span<const std::uint8_t> data) = 0;
  // Ends this side of the stream: the peer reads the end, and reading here
  // goes on.
  virtual Status closeWrite() = 0;
  // Ends both sides. Later calls fail; a second close() does nothing.
  virtual void close() = 0;

  virtual void setReadDeadline(Deadline deadline) = 0;
  virtual void setWriteDeadline(Deadline deadline) = 0;
  void setDeadline(Deadline deadline) {
    setReadDeadline(deadline);
    setWriteDeadline(deadline);
  }

  // The far end's IP address and TCP port.
  [[nodiscard]] virtual SocketAddress remoteAddress() const = 0;

  Status write(const Context& ctx, std::string_view text) {
    return write(ctx, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// The error of a call whose stream deadline passed.
Error timeoutError(std::string_view operation);
// True when `error` (or a cause of it) is a deadline time-out of a stream.
bool isTimeout(const Error& error);
// The error of a call on a closed stream.
Error closedError(std::string_view operation);
// The error of a call whose context ended: wraps the context's cause.
Error stoppedError(std::string_view operation, const Context& ctx);

// The earlier of a stream deadline and a context's deadline.
Deadline earlier(Deadline a, Deadline b);

// Reads until `buffer` is full; fails on an early end of the stream.
Status readFull(Stream& stream, const Context& ctx, std::span<std::uint8_t> buffer);

// A stream that first yields `prefix` (bytes that were read from `inner`
// ahead of time, such as those right behind the headers of an upgrade reply)
// and then reads `inner`. Everything else passes through.
class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::unique_ptr<Stream> inner, std::vector<std::uint8_t> prefix);

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override;
  using Stream::write;
  Status write(const Context& ctx, std::span<const std::uint8_t> data) override;
  Status closeWrite() override;
  void close() override;
  void setReadDeadline(Deadline deadline) override;
  void setWriteDeadline(Deadline deadline) override;
  [[nodiscard]] SocketAddress remoteAddress() const override;

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<std::uint8_t> prefix_;
  std::size_t offset_ = 0;  // guarded by the single-reader rule
};

}  // namespace veraro::net
