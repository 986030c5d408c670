#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "service/device/driver_device.hpp"

namespace veraro::testing {

// The self driver held in memory, with every request recorded. open() gives
// a control handle on it; the driver outlives the handle, so a test can see
// what happened to a handle that the code under test closed and destroyed.
//
// By default the driver answers the query with a valid reply (index 7, LUID
// 0x0035000000000007), accepts start and send with 0 bytes returned, and has
// no packet waiting (ERROR_NO_MORE_ITEMS) unless the test pushed one.
class FakeDriver : public std::enable_shared_from_this<FakeDriver> {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Request {
    DriverRequest code;
    Bytes input;
    std::size_t output_size = 0;
  };

  FakeDriver() {
    putLE(0, 1, 4);
    putLE(4, kDeviceMTU, 4);
    putLE(8, 64, 4);
    putLE(16, 7, 4);
    putLE(24, 0x0035000000000007ULL, 8);
  }

  // Sets `width` bytes of the query reply at `at`, little-endian.
  void putLE(std::size_t at, std::uint64_t value, std::size_t width) {
    std::scoped_lock lock(mu_);
    for (std::size_t i = 0; i < width; ++i) {
      query_reply_[at + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
    }
  }
  // The count the query reports (32 unless set).
  void queryReturns(std::size_t count) {
    std::scoped_lock lock(mu_);
    query_count_ = count;
  }
  // The count start and send report (0, success, unless set).
  void startReturns(std::size_t count) {
    std::scoped_lock lock(mu_);
    start_count_ = count;
  }
  void sendReturns(std::size_t count) {
    std::scoped_lock lock(mu_);
    send_count_ = count;
  }
  // Every request of that code fails with `error` from now on.
  void failRequest(DriverRequest code, Error error) {
    std::scoped_lock lock(mu_);
    failures_.emplace_back(code, std::move(error));
  }
  // What the next receive requests find, in order.
  void pushPacket(Bytes packet) {
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::move(packet));
  }
  void pushReceiveError(Error error) {
    std::scoped_lock lock(mu_);
    waiting_.emplace_back(std::unexpected(std::move(error)));
  }
  // What closing a handle returns.
  void closeWith(Status result) {
    std::scoped_lock lock(mu_);
    close_result_ = std::move(result);
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::scoped_lock lock(mu_);
    return requests_;
  }
  [[nodiscard]] std::size_t requestCount(DriverRequest code) const {
    std::scoped_lock lock(mu_);
    return static_cast<std::size_t>(std::ranges::count(requests_, code, &Request::code));
  }
  [[nodiscard]] int closes() const {
    std::scoped_lock lock(mu_);
    return closes_;
  }

  std::unique_ptr<DriverControl> open() { return std::make_unique<Handle>(shared_from_this()); }

 private:
  class Handle final : public DriverControl {
   public:
    explicit Handle(std::shared_ptr<FakeDriver> driver) : driver_(std::move(driver)) {}
    Status close() override { return driver_->closeHandle(); }
    Result<std::size_t> control(DriverRequest code, std::span<const std::uint8_t> input,
                                std::span<std::uint8_t> output) override {
      return driver_->request(code, input, output);
    }

   private:
    std::shared_ptr<FakeDriver> driver_;
  };

  Status closeHandle() {
    std::scoped_lock lock(mu_);
    ++closes_;
    return close_result_;
  }

  Result<std::size_t> request(DriverRequest code, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) {
    std::scoped_lock lock(mu_);
    requests_.push_back({code, Bytes(input.begin(), input.end()), output.size()});
    for (const auto& [failing, error] : failures_) {
      if (failing == code) {
        return fail(error);
      }
    }
    switch (code) {
      case DriverRequest::Query:
        std::copy_n(query_reply_.begin(), std::min(output.size(), query_reply_.size()),
                    output.begin());
        return query_count_;
      case DriverRequest::Start:
        return start_count_;
      case DriverRequest::Send:
        return send_count_;
      case DriverRequest::Receive:
        break;
    }
    if (waiting_.empty()) {
      return fail(Error::fromWindows("DeviceIoControl", kDriverNoPacketWaiting));
    }
    Result<Bytes> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next) {
      return fail(std::move(next.error()));
    }
    std::copy_n(next->begin(), std::min(next->size(), output.size()), output.begin());
    return next->size();
  }

  mutable std::mutex mu_;
  std::array<std::uint8_t, kDriverQueryReplySize> query_reply_{};
  std::size_t query_count_ = kDriverQueryReplySize;
  std::size_t start_count_ = 0;
  std::size_t send_count_ = 0;
  std::vector<std::pair<DriverRequest, Error>> failures_;
  std::deque<Result<Bytes>> waiting_;
  Status close_result_;
  std::vector<Request> requests_;
  int closes_ = 0;
};

}  // namespace veraro::testing
