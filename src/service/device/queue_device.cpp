/*
 * Runs the polled packet device: reads, writes, start and close all make their queue calls under
 * mu_, and refusalLocked decides before each call whether the device is closed or not yet started.
 * read() and readWaiting() share receive(), which keeps readers in line on read_mu_ and holds mu_
 * only around each queue call, so a writer or close() can get in between polls. close() cancels
 * done_ before it takes mu_, so a reader sleeping on the clock wakes at once, and end() still
 * waits for any queue call in progress.
 */
#include "service/device/queue_device.hpp"

#include <utility>

#include "service/device/device_errors.hpp"
#include "service/device/device_packets.hpp"

namespace veraro {

QueueDevice::QueueDevice(PacketDeviceInfo info, std::unique_ptr<PacketQueue> queue,
                         StartRule start_rule, std::shared_ptr<const Clock> clock)
    : info_(std::move(info)),
      queue_(std::move(queue)),
      start_rule_(start_rule),
      clock_(std::move(clock)),
      done_(Context::withCancel(Context::background())) {}

// The result is dropped here; an owner that wants it calls close() first, and this call then
// returns the same stored result.
QueueDevice::~QueueDevice() {
  (void)close();
}

std::optional<Error> QueueDevice::refusalLocked(Call call) const {
  // done_.done() covers the gap where close() has cancelled done_ but has not yet set closed_
  // under mu_.
  if (closed_ || done_.done()) {
    return closedPipe();
  }
  // Start calls are never refused for not being started, and under EveryCall transfers are never
  // refused for it either, because the queue keeps that state.
  if (call == Call::Transfer && start_rule_ == StartRule::Once && !started_) {
    return Error(Code::Driver, "the packet device has not been started");
  }
  return std::nullopt;
}

Status QueueDevice::start() {
  std::scoped_lock lock(mu_);
  if (auto refusal = refusalLocked(Call::Start)) {
    return fail(std::move(*refusal));
  }
  if (start_rule_ == StartRule::Once && started_) {
    return {};
  }
  // started_ is set only after the queue's start succeeds, so a failed start can be tried again.
  if (auto started = queue_->start(); !started) {
    return started;
  }
  started_ = true;
  return {};
}

Result<std::size_t> QueueDevice::read(std::span<std::uint8_t> buffer) {
  return receive(buffer, EmptyQueue::Wait);
}

Result<std::size_t> QueueDevice::readWaiting(std::span<std::uint8_t> buffer) {
  return receive(buffer, EmptyQueue::Return);
}

Result<std::size_t> QueueDevice::receive(std::span<std::uint8_t> buffer, EmptyQueue empty) {
  // read_mu_ is held for the whole loop, waits included, so a second reader blocks until the first
  // returns.
  std::scoped_lock reader(read_mu_);
  if (auto usable = checkReadBuffer(buffer); !usable) {
    return fail(std::move(usable.error()));
  }
  // Only the first MTU bytes are offered, e.g. a 2048-byte buffer gives the queue a 1500-byte
  // window.
  const auto into = buffer.first(kDeviceMTU);
  for (;;) {
    Result<std::optional<std::size_t>> received;
    {
      std::scoped_lock lock(mu_);
      if (auto refusal = refusalLocked(Call::Transfer)) {
        return fail(std::move(*refusal));
      }
      received = queue_->receive(into);
    }
    if (!received) {
      return fail(std::move(received.error()));
    }
    if (*received == kQueueEmpty) {
      if (empty == EmptyQueue::Return) {
        return std::size_t{0};
      }
      // A false return from the wait ends the read with closedPipe(); otherwise the queue is
      // polled again after 10 ms.
      if (!clock_->waitFor(done_, kEmptyQueuePoll)) {
        return fail(closedPipe());
      }
      continue;
    }
    auto checked = checkReceivedPacket(into, **received);
    if (!checked) {
      return fail(std::move(checked.error()));
    }
    // A packet that is checked but not delivered is dropped and the loop receives again, so
    // readWaiting() can still return 0 after it.
    if (*checked == ReceivedPacket::Deliver) {
      return **received;
    }
  }
}

Result<std::size_t> QueueDevice::write(std::span<const std::uint8_t> packet) {
  // The inspection runs before mu_ is taken, so a refused packet never waits for the lock.
  if (auto checked = checkPacketToWrite(packet); !checked) {
    return fail(std::move(checked.error()));
  }
  std::scoped_lock lock(mu_);
  if (auto refusal = refusalLocked(Call::Transfer)) {
    return fail(std::move(*refusal));
  }
  if (auto sent = queue_->send(packet); !sent) {
    return fail(std::move(sent.error()));
  }
  return packet.size();
}

Status QueueDevice::close() {
  // call_once makes concurrent callers wait for the first, so all of them return the same
  // close_result_.
  std::call_once(close_once_, [this] {
    done_.cancel(closedPipe());
    std::scoped_lock lock(mu_);
    closed_ = true;
    close_result_ = queue_->end();
  });
  return close_result_;
}

}  // namespace veraro
