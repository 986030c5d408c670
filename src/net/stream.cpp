/*
 * Holds the error helpers shared by every stream, the deadline combinator, a read-until-full loop
 * and PrefixedStream, which replays bytes read ahead of time before handing reads to the wrapped
 * stream. Time-outs are recognised only by the text suffix that timeoutError appends, so both must
 * keep using kTimeoutSuffix.
 */
#include "net/stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace veraro::net {
namespace {

constexpr std::string_view kTimeoutSuffix = ": i/o timeout";

}  // namespace

Error timeoutError(std::string_view operation) {
  return Error::plain(std::string(operation).append(kTimeoutSuffix));
}

bool isTimeout(const Error& error) {
  // Only a plain error (no code) whose text ends in the suffix counts; causes are searched
  // recursively, so a time-out wrapped by a dial or handshake error still counts.
  if (error.code() == Code::None && error.detail().ends_with(kTimeoutSuffix)) {
    return true;
  }
  return std::ranges::any_of(error.causes(), [](const Error& cause) { return isTimeout(cause); });
}

Error closedError(std::string_view operation) {
  return Error::plain(std::string(operation).append(": use of a closed connection"));
}

Error stoppedError(std::string_view operation, const Context& ctx) {
  Error error = Error::plain(std::string(operation).append(": interrupted"));
  if (auto cause = ctx.err()) {
    return std::move(error).wrap(std::move(*cause));
  }
  return error;
}

// An empty deadline means none, so the other one wins: a = 5 s and b = none gives 5 s; both none
// gives none.
Deadline earlier(Deadline a, Deadline b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

Status readFull(Stream& stream, const Context& ctx, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = stream.read(ctx, buffer.subspan(done));
    if (!n) {
      return fail(n.error());
    }
    // Zero bytes before the buffer is full means an early end; an empty buffer never enters the
    // loop and succeeds at once.
    if (*n == 0) {
      return fail(Error::plain("read: unexpected end of stream"));
    }
    done += *n;
  }
  return {};
}

PrefixedStream::PrefixedStream(std::unique_ptr<Stream> inner, std::vector<std::uint8_t> prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

Result<std::size_t> PrefixedStream::read(const Context& ctx, std::span<std::uint8_t> buffer) {
  // An empty buffer falls through to inner_. The context is checked here because copying the
  // prefix does no I/O that could notice cancellation.
  if (offset_ < prefix_.size() && !buffer.empty()) {
    if (ctx.done()) {
      return fail(stoppedError("read", ctx));
    }
    const std::size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // Once the prefix is used up, its memory is freed and later reads go straight to inner_. For
    // example, a 10-byte prefix read with 4-byte buffers yields 4, 4 and 2 bytes, then inner_
    // bytes.
    if (offset_ == prefix_.size()) {
      prefix_ = {};
      offset_ = 0;
    }
    return n;
  }
  return inner_->read(ctx, buffer);
}

Status PrefixedStream::write(const Context& ctx, std::span<const std::uint8_t> data) {
  return inner_->write(ctx, data);
}

Status PrefixedStream::closeWrite() {
  return inner_->closeWrite();
}

void PrefixedStream::close() {
  inner_->close();
}

void PrefixedStream::setReadDeadline(Deadline deadline) {
  inner_->setReadDeadline(deadline);
}

void PrefixedStream::setWriteDeadline(Deadline deadline) {
  inner_->setWriteDeadline(deadline);
}

SocketAddress PrefixedStream::remoteAddress() const {
  return inner_->remoteAddress();
}

}  // namespace veraro::net
