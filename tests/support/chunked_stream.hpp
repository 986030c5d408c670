#pragma once

// A stream over bytes known up front, for readers that must cope with data
// arriving in pieces: each read takes at most `chunk` bytes, and once all are
// taken reads see the end of the stream. Writes are kept. Single-threaded:
// nothing ever blocks, so deadlines never pass.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "net/stream.hpp"

namespace veraro::testing {

class ChunkedStream final : public net::Stream {
 public:
  ChunkedStream(std::span<const std::uint8_t> incoming, std::size_t chunk)
      : incoming_(incoming.begin(), incoming.end()), chunk_(std::max<std::size_t>(chunk, 1)) {}
  ChunkedStream(std::string_view incoming, std::size_t chunk)
      : ChunkedStream(
            std::span(reinterpret_cast<const std::uint8_t*>(incoming.data()), incoming.size()),
            chunk) {}

  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
  [[nodiscard]] std::size_t unread() const { return incoming_.size() - offset_; }
  [[nodiscard]] bool isClosed() const { return closed_; }

  Result<std::size_t> read(const Context&, std::span<std::uint8_t> buffer) override {
    if (closed_) {
      return fail(net::closedError("read"));
    }
    const std::size_t n = std::min({buffer.size(), chunk_, unread()});
    std::copy_n(incoming_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
    offset_ += n;
    return n;
  }
  using Stream::write;
  Status write(const Context&, std::span<const std::uint8_t> data) override {
    if (closed_) {
      return fail(net::closedError("write"));
    }
    written_.insert(written_.end(), data.begin(), data.end());
    return {};
  }
  Status closeWrite() override { return {}; }
  void close() override { closed_ = true; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  [[nodiscard]] net::SocketAddress remoteAddress() const override { return {}; }

 private:
  std::vector<std::uint8_t> incoming_;
  std::size_t chunk_;
  std::size_t offset_ = 0;
  std::vector<std::uint8_t> written_;
  bool closed_ = false;
};

}  // namespace veraro::testing
