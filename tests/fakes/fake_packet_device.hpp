#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/packet_device.hpp"

namespace veraro::testing {

// A packet device held in memory, for the code that drives devices (the
// bridge, the session). Packets the test pushes are what read() returns, in
// order; read() blocks until one is there or the device is closed
// (closedPipe()). write() keeps what it is given. Nothing is checked: the
// device hands over malformed packets as they are, so that the caller's own
// checks can be tested.
class FakePacketDevice final : public ServicePacketDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;

  explicit FakePacketDevice(PacketDeviceInfo info = {.mtu = static_cast<std::int64_t>(kDeviceMTU),
                                                     .interface_index = 7,
                                                     .interface_luid = 0x0035000000000007ULL,
                                                     .backend = "wintun"})
      : info_(std::move(info)) {}

  // What the next reads return: a packet (the adapter's outbound traffic) or
  // an error.
  void pushRead(Bytes packet) { push(Result<Bytes>(std::move(packet))); }
  void pushReadError(Error error) { push(std::unexpected(std::move(error))); }
  // Every write from now on fails with `error`.
  void failWrites(Error error) {
    std::scoped_lock lock(mu_);
    write_error_ = std::move(error);
  }
  // Every write from now on reports `count` instead of the packet's length.
  void writeReports(std::size_t count) {
    std::scoped_lock lock(mu_);
    write_count_ = count;
  }
  // What close() returns.
  void closeWith(Status result) {
    std::scoped_lock lock(mu_);
    close_result_ = std::move(result);
  }

  [[nodiscard]] std::vector<Bytes> written() const {
    std::scoped_lock lock(mu_);
    return written_;
  }
  [[nodiscard]] int closes() const {
    std::scoped_lock lock(mu_);
    return closes_;
  }
  [[nodiscard]] int starts() const {
    std::scoped_lock lock(mu_);
    return starts_;
  }

  // Wait in real time, at most `limit`, for `count` packets written, for a
  // reader blocked on an empty device, or for a close.
  bool awaitWritten(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return written_.size() >= count; });
  }
  bool awaitBlockedReader(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return blocked_readers_ > 0; });
  }
  bool awaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return closes_ > 0; });
  }

  Status close() override {
    std::scoped_lock lock(mu_);
    ++closes_;
    closed_ = true;
    changed_.notify_all();
    return close_result_;
  }

  [[nodiscard]] PacketDeviceInfo info() const override { return info_; }

  Status start() override {
    std::scoped_lock lock(mu_);
    ++starts_;
    if (closed_) {
      return fail(closedPipe());
    }
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    if (!closed_ && waiting_.empty()) {
      ++blocked_readers_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed_ || !waiting_.empty(); });
      --blocked_readers_;
    }
    if (closed_) {
      return fail(closedPipe());
    }
    Result<Bytes> next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next) {
      return fail(std::move(next.error()));
    }
    if (next->size() > buffer.size()) {
      return fail(shortBuffer());
    }
    std::ranges::copy(*next, buffer.begin());
    return next->size();
  }

  // A packet already pushed, or 0 when none waits.
  Result<std::size_t> readWaiting(std::span<std::uint8_t> buffer) override {
    {
      std::scoped_lock lock(mu_);
      if (!closed_ && waiting_.empty()) {
        return 0;
      }
    }
    return read(buffer);
  }

  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return fail(closedPipe());
    }
    if (write_error_) {
      return fail(*write_error_);
    }
    written_.emplace_back(packet.begin(), packet.end());
    changed_.notify_all();
    return write_count_.value_or(packet.size());
  }

 private:
  void push(Result<Bytes> item) {
    std::scoped_lock lock(mu_);
    waiting_.push_back(std::move(item));
    changed_.notify_all();
  }

  const PacketDeviceInfo info_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<Result<Bytes>> waiting_;
  std::vector<Bytes> written_;
  std::optional<Error> write_error_;
  std::optional<std::size_t> write_count_;
  Status close_result_;
  bool closed_ = false;
  int blocked_readers_ = 0;
  int closes_ = 0;
  int starts_ = 0;
};

}  // namespace veraro::testing
