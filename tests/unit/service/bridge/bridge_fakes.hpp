#pragma once

// The tunnel end for bridge tests, and a watch on the fake packet device.
// Both log their closes into one log, to show the order, and count the reads
// still in progress, so that a test can see that the bridge left nothing
// running behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "fakes/fake_packet_device.hpp"
#include "service/bridge/packet_tunnel.hpp"
#include "service/device/packet_device.hpp"

namespace veraro::testing {

using Packet = std::vector<std::uint8_t>;

class CloseLog {
 public:
  void add(std::string name) {
    std::scoped_lock lock(mu_);
    names_.push_back(std::move(name));
  }
  [[nodiscard]] std::vector<std::string> names() const {
    std::scoped_lock lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// A tunnel that holds the packets for the bridge to read (a read blocks
// until one is queued, reads fail, or it is closed) and records what the
// bridge writes.
class FakeTunnel final : public PacketTunnel {
 public:
  explicit FakeTunnel(CloseLog& log, std::size_t mtu = 1400) : log_(log), mtu_(mtu) {}

  // A packet for the bridge to read.
  void queue(Packet packet) {
    {
      std::scoped_lock lock(mu_);
      incoming_.push_back(std::move(packet));
    }
    changed_.notify_all();
  }
  // Reads fail with `error` once the queued packets are taken.
  void failReads(Error error) {
    {
      std::scoped_lock lock(mu_);
      read_failure_ = std::move(error);
    }
    changed_.notify_all();
  }
  // Every write fails with `error`.
  void failWrites(Error error) {
    std::scoped_lock lock(mu_);
    write_failure_ = std::move(error);
  }

  // Wait in real time, at most 5 s, until the bridge has written `count`
  // packets, or has taken every queued packet and waits for the next.
  bool awaitWritten(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return written_.size() >= count; });
  }
  bool awaitBlockedReader() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(5),
                             [&] { return incoming_.empty() && reading_ > 0; });
  }

  [[nodiscard]] std::vector<Packet> written() const {
    std::scoped_lock lock(mu_);
    return written_;
  }
  [[nodiscard]] int closes() const {
    std::scoped_lock lock(mu_);
    return closes_;
  }
  [[nodiscard]] int reads() const {
    std::scoped_lock lock(mu_);
    return reads_;
  }
  [[nodiscard]] int readsInProgress() const {
    std::scoped_lock lock(mu_);
    return reading_;
  }

  Result<Packet> readPacket() override {
    std::unique_lock lock(mu_);
    ++reads_;
    ++reading_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || !incoming_.empty() || read_failure_; });
    --reading_;
    if (closed_) {
      return fail(Error::plain("tunnel closed"));
    }
    if (!incoming_.empty()) {
      Packet packet = std::move(incoming_.front());
      incoming_.pop_front();
      return packet;
    }
    return fail(*read_failure_);
  }

  Status writePacket(std::span<const std::uint8_t> packet) override {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return fail(Error::plain("tunnel closed"));
    }
    if (write_failure_) {
      return fail(*write_failure_);
    }
    written_.emplace_back(packet.begin(), packet.end());
    changed_.notify_all();
    return {};
  }

  Status close() override {
    {
      std::scoped_lock lock(mu_);
      ++closes_;
      closed_ = true;
    }
    log_.add("tunnel");
    changed_.notify_all();
    return {};
  }

  [[nodiscard]] std::size_t mtu() const override { return mtu_; }

 private:
  CloseLog& log_;
  const std::size_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Packet> incoming_;
  std::vector<Packet> written_;
  std::optional<Error> read_failure_;
  std::optional<Error> write_failure_;
  bool closed_ = false;
  int closes_ = 0;
  int reads_ = 0;
  int reading_ = 0;
};

// The fake packet device as the bridge sees it, watched: where each read is
// asked to put its packet, the reads in progress, and the close.
class WatchedDevice final : public PacketDevice {
 public:
  WatchedDevice(FakePacketDevice& device, CloseLog& log) : device_(device), log_(log) {}

  // The count every read reports instead of the packet's length.
  void reportReadCount(std::size_t count) {
    std::scoped_lock lock(mu_);
    read_count_ = count;
  }

  // Where each read was asked to put its packet, and the room there.
  [[nodiscard]] std::vector<std::pair<const std::uint8_t*, std::size_t>> readBuffers() const {
    std::scoped_lock lock(mu_);
    return buffers_;
  }
  [[nodiscard]] int reads() const {
    std::scoped_lock lock(mu_);
    return static_cast<int>(buffers_.size());
  }
  [[nodiscard]] int readsInProgress() const {
    std::scoped_lock lock(mu_);
    return reading_;
  }

  Status close() override {
    log_.add("device");
    return device_.close();
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return watched(buffer, [&] { return device_.read(buffer); });
  }
  Result<std::size_t> readWaiting(std::span<std::uint8_t> buffer) override {
    return watched(buffer, [&] { return device_.readWaiting(buffer); });
  }

  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    return device_.write(packet);
  }

 private:
  template <class Read>
  Result<std::size_t> watched(std::span<std::uint8_t> buffer, Read read) {
    std::optional<std::size_t> reported;
    {
      std::scoped_lock lock(mu_);
      buffers_.emplace_back(buffer.data(), buffer.size());
      ++reading_;
      reported = read_count_;
    }
    auto count = read();
    std::scoped_lock lock(mu_);
    --reading_;
    if (count && *count == 0) {
      buffers_.pop_back();  // nothing was waiting: not a read of a packet
    }
    if (count && *count > 0 && reported) {
      return *reported;
    }
    return count;
  }

  FakePacketDevice& device_;
  CloseLog& log_;
  mutable std::mutex mu_;
  std::optional<std::size_t> read_count_;
  std::vector<std::pair<const std::uint8_t*, std::size_t>> buffers_;
  int reading_ = 0;
};

}  // namespace veraro::testing
