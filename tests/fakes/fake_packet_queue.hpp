#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "service/device/queue_device.hpp"

namespace veraro::testing {

// An adapter queue held in memory. receive() hands out what the test pushed,
// in order, and reports an empty queue when nothing is left. A pushed packet
// longer than the buffer is cut to fit but reported at its full length, as a
// backend that lies about the length would. Every call is counted.
class FakePacketQueue final : public PacketQueue {
 public:
  using Bytes = std::vector<std::uint8_t>;

  void pushPacket(Bytes packet) {
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::move(packet));
  }
  void pushError(Error error) {
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::unexpected(std::move(error)));
  }
  // The next start() fails with `error`.
  void failStart(Error error) {
    std::scoped_lock lock(mu_);
    start_error_ = std::move(error);
  }
  // Every send() from now on fails with `error`.
  void failSends(Error error) {
    std::scoped_lock lock(mu_);
    send_error_ = std::move(error);
  }
  // What end() returns.
  void endWith(Status result) {
    std::scoped_lock lock(mu_);
    end_result_ = std::move(result);
  }

  [[nodiscard]] int starts() const { return counted(starts_); }
  [[nodiscard]] int receives() const { return counted(receives_); }
  [[nodiscard]] int ends() const { return counted(ends_); }
  [[nodiscard]] std::vector<Bytes> sent() const {
    std::scoped_lock lock(mu_);
    return sent_;
  }

  Status start() override {
    std::scoped_lock lock(mu_);
    ++starts_;
    if (auto error = std::exchange(start_error_, std::nullopt)) {
      return fail(std::move(*error));
    }
    return {};
  }

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    std::scoped_lock lock(mu_);
    ++receives_;
    if (waiting_.empty()) {
      return kQueueEmpty;
    }
    Result<Bytes> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next) {
      return fail(std::move(next.error()));
    }
    std::copy_n(next->begin(), std::min(next->size(), buffer.size()), buffer.begin());
    return next->size();
  }

  Status send(std::span<const std::uint8_t> packet) override {
    std::scoped_lock lock(mu_);
    if (send_error_) {
      return fail(*send_error_);
    }
    sent_.emplace_back(packet.begin(), packet.end());
    return {};
  }

  Status end() override {
    std::scoped_lock lock(mu_);
    ++ends_;
    return end_result_;
  }

 private:
  int counted(const int& counter) const {
    std::scoped_lock lock(mu_);
    return counter;
  }

  mutable std::mutex mu_;
  std::deque<Result<Bytes>> waiting_;
  std::optional<Error> start_error_;
  std::optional<Error> send_error_;
  Status end_result_;
  std::vector<Bytes> sent_;
  int starts_ = 0;
  int receives_ = 0;
  int ends_ = 0;
};

}  // namespace veraro::testing
