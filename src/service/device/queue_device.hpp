#pragma once

// The packet device over an adapter queue that is polled: the read loop, the
// write path and the close, written once for every backend that hands over
// packets on request (the Wintun ring, the self driver's control requests).
//
// A backend plugs in by implementing PacketQueue and handing it to
// QueueDevice with the device's PacketDeviceInfo:
//
//   return std::unique_ptr<ServicePacketDevice>(std::make_unique<QueueDevice>(
//       info, std::make_unique<MyQueue>(...), StartRule::Once, clock));
//
// The device makes every PacketQueue call under one lock, so a queue needs no
// locking of its own, and it never calls a queue after end(). The queue does
// the backend's I/O only; the device keeps the rules:
// - start(): closed (or closing) → closedPipe(). StartRule::Once starts the
//   queue on the first successful start() only and refuses reads and writes
//   before it (verified_driver_required); StartRule::EveryCall passes every
//   start() to the queue and keeps no started state.
// - read(buffer): one reader at a time; a buffer shorter than the MTU →
//   shortBuffer(). receive() gets the first MTU bytes of the buffer. An empty
//   queue is polled again after 10 ms on the clock, or the read ends with
//   closedPipe() as soon as close() begins. Lengths below 20 or above the
//   MTU and packets that fail the inspection → request_denied; local control
//   traffic is dropped. Errors of receive() are returned as they are.
//   readWaiting(buffer) is the same, except that it returns 0 at once where
//   read() would wait for the queue.
// - write(packet): the inspection first, then send(); its errors as they
//   are; the packet's length on success.
// - close(): once; wakes a waiting reader first, then ends the queue under
//   the lock. Every close() returns what end() returned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

// receive() found no packet waiting. It is a value, not an error: the device
// polls again and never passes it on.
inline constexpr std::nullopt_t kQueueEmpty = std::nullopt;

// How long a read waits on an empty queue before it polls again.
inline constexpr std::chrono::milliseconds kEmptyQueuePoll{10};

// One adapter queue. Calls never overlap, and none follows end().
class PacketQueue {
 public:
  PacketQueue() = default;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;
  virtual ~PacketQueue() = default;

  virtual Status start() = 0;
  // Copies one waiting packet into `buffer` (kDeviceMTU bytes) and returns
  // its length, or kQueueEmpty when none is waiting.
  virtual Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) = 0;
  // Hands one whole packet, already checked, to the adapter.
  virtual Status send(std::span<const std::uint8_t> packet) = 0;
  // Releases the queue (also when it was never started); close() returns
  // its result.
  virtual Status end() = 0;
};

// Whether the device keeps a started state of its own.
enum class StartRule : std::uint8_t {
  Once,       // the queue starts once; reads and writes wait for it
  EveryCall,  // every start() goes to the queue, which keeps its own state
};

class QueueDevice final : public ServicePacketDevice {
 public:
  QueueDevice(PacketDeviceInfo info, std::unique_ptr<PacketQueue> queue, StartRule start_rule,
              std::shared_ptr<const Clock> clock);
  // Closes the device when its owner has not.
  ~QueueDevice() override;

  Status close() override;
  [[nodiscard]] PacketDeviceInfo info() const override { return info_; }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
  // As read(), but 0 at once when the queue is empty.
  Result<std::size_t> readWaiting(std::span<std::uint8_t> buffer) override;
  Status start() override;
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;

 private:
  enum class Call : std::uint8_t { Start, Transfer };  // Transfer: a receive or send
  enum class EmptyQueue : std::uint8_t { Wait, Return };
  Result<std::size_t> receive(std::span<std::uint8_t> buffer, EmptyQueue empty);
  // Under mu_: why the queue may not be called now, if it may not.
  [[nodiscard]] std::optional<Error> refusalLocked(Call call) const;

  const PacketDeviceInfo info_;
  const std::unique_ptr<PacketQueue> queue_;
  const StartRule start_rule_;
  const std::shared_ptr<const Clock> clock_;
  // Cancelled when close() begins; a read waiting on an empty queue ends.
  const Context done_;

  std::mutex read_mu_;  // one reader at a time
  std::mutex mu_;       // started_, closed_ and every queue call
  bool started_ = false;
  bool closed_ = false;

  std::once_flag close_once_;
  Status close_result_;
};

}  // namespace veraro
