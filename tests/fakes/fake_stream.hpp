#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/stream.hpp"

namespace veraro::testing {

// A connection that carries nothing (reads end at once, writes vanish) and
// notes when it is closed, in a flag that outlives it.
class FakeStream final : public net::Stream {
 public:
  FakeStream() = default;
  explicit FakeStream(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}

  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& closedFlag() const { return closed_; }

  Result<std::size_t> read(const Context&, std::span<std::uint8_t>) override { return 0; }
  using Stream::write;
  Status write(const Context&, std::span<const std::uint8_t>) override { return {}; }
  Status closeWrite() override { return {}; }
  void close() override { *closed_ = true; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  [[nodiscard]] net::SocketAddress remoteAddress() const override { return {}; }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace veraro::testing
