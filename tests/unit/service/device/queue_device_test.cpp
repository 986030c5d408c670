/*
 * Tests QueueDevice, a packet device over a fake queue, for how it reads, checks and writes
 * packets, closes and starts. SetUp gives each test a started device with the Once rule.
 * makeDevice swaps in a fresh device and queue whenever a test needs one. WaitRecordingClock wraps
 * FakeClock so a test can block until a reader is waiting, advance time, and afterwards compare
 * the lengths of the waits the device asked for. Reads that must block run on a jthread, and the
 * test joins it at the end of a scope before looking at the result.
 */
#include "service/device/queue_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_packet_queue.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/device_packets.hpp"
#include "support/fake_clock.hpp"
#include "support/packet_builder.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakePacketQueue;
using testing::PacketBuilder;
using testing::PacketBytes;

// The MTU of 1500 is the boundary the 1500 and 1501 byte cases probe, and the read test checks
// that info() hands this struct back unchanged.
const PacketDeviceInfo kInfo{.mtu = 1500,
                             .interface_index = 9,
                             .interface_luid = 0x0035000000000009ULL,
                             .backend = "wintun"};

// The fake clock, noting how long each wait was meant to be.
class WaitRecordingClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return inner_.now(); }
  bool waitUntil(const Context& ctx, TimePoint until) const override {
    {
      std::scoped_lock lock(mu_);
      // Stores the time left when the wait begins. The fake clock only moves on advance, so a 10ms
      // poll records exactly 10ms.
      waits_.push_back(until - inner_.now());
    }
    // The wait runs outside the lock, so waits() can still be read while a reader thread is
    // blocked here.
    return inner_.waitUntil(ctx, until);
  }
  [[nodiscard]] Context withTimeout(const Context& parent, Duration timeout) const override {
    return inner_.withTimeout(parent, timeout);
  }

  void advance(Duration by) { inner_.advance(by); }
  bool awaitWaiters(std::size_t count) const { return inner_.awaitWaiters(count); }
  [[nodiscard]] std::vector<Duration> waits() const {
    std::scoped_lock lock(mu_);
    return waits_;
  }

 private:
  FakeClock inner_;
  mutable std::mutex mu_;
  mutable std::vector<Duration> waits_;
};

PacketBytes goodPacket() {
  return PacketBuilder("10.0.0.1", "10.0.0.2").build();
}

class QueueDeviceTest : public ::testing::Test {
 protected:
  // queue_ is a non-owning pointer into the queue the new device owns. It stays valid only until
  // the next makeDevice replaces device_.
  void makeDevice(StartRule rule) {
    auto queue = std::make_unique<FakePacketQueue>();
    queue_ = queue.get();
    device_ = std::make_unique<QueueDevice>(kInfo, std::move(queue), rule, clock_);
  }

  // Most tests need a device that can already move packets, so the Once rule's start is done here.
  void SetUp() override {
    makeDevice(StartRule::Once);
    ASSERT_TRUE(device_->start());
  }

  // Reads on another thread; the result once it returns.
  std::jthread readInBackground(std::optional<Result<std::size_t>>& into) {
    // into is captured by reference, so the caller must keep it alive until the returned jthread
    // joins at the end of its scope.
    return std::jthread([this, &into] { into = device_->read(buffer_); });
  }

  std::shared_ptr<WaitRecordingClock> clock_ = std::make_shared<WaitRecordingClock>();
  FakePacketQueue* queue_ = nullptr;
  std::unique_ptr<QueueDevice> device_;
  // kDeviceMTU bytes is the smallest buffer read accepts, as the first test shows.
  PacketBytes buffer_ = PacketBytes(kDeviceMTU);
};

TEST_F(QueueDeviceTest, ReadBufferMustHoldTheDeviceMTU) {
  queue_->pushPacket(goodPacket());
  PacketBytes shorter(kDeviceMTU - 1);
  auto refused = device_->read(shorter);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isShortBuffer(refused.error())) << refused.error().text();
  // The short buffer is refused before the queue is touched, so the queued packet is still there
  // for the next read.
  EXPECT_EQ(queue_->receives(), 0);

  auto read = device_->read(buffer_);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(PacketBytes(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*read)),
            goodPacket());
  EXPECT_EQ(device_->info(), kInfo);
}

// A length the adapter cannot have copied is the device's fault and ends
// the read; a packet that fails the checks is a program's, and is counted
// and skipped.
TEST_F(QueueDeviceTest, ReceivedPacketsAreCheckedAgainstTheDeviceMTU) {
  // Delivered returns the packet itself; Refused fails the read with Denied; Skipped counts the
  // packet and goes on to the next one.
  enum class Outcome { Delivered, Refused, Skipped };
  struct Case {
    std::string name;
    PacketBytes packet;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"19 bytes", PacketBytes(19), Outcome::Refused},
      {"exactly the MTU", PacketBuilder("10.0.0.1", "10.0.0.2").size(1500).build(),
       Outcome::Delivered},
      {"one byte over the MTU", PacketBuilder("10.0.0.1", "10.0.0.2").size(1501).build(),
       Outcome::Refused},
      {"bad checksum", PacketBuilder("10.0.0.1", "10.0.0.2").corruptChecksum().build(),
       Outcome::Skipped},
      {"fragment", PacketBuilder("10.0.0.1", "10.0.0.2").fragmentField(0x2000).build(),
       Outcome::Skipped},
      {"IPv6 TCP", PacketBuilder("fd00::1", "fd00::2").protocol(6).build(), Outcome::Delivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeDevice(StartRule::Once);
    ASSERT_TRUE(device_->start());
    // The refused counter is read before each case and compared as a difference, so counts from
    // earlier cases don't matter.
    const std::uint64_t refused = refusedOutboundPackets();
    queue_->pushPacket(c.packet);
    // The good packet queued behind each case is what a skipped packet gives way to, which is why
    // Skipped expects two receives.
    queue_->pushPacket(goodPacket());
    auto read = device_->read(buffer_);
    switch (c.outcome) {
      case Outcome::Delivered:
        EXPECT_EQ(read, c.packet.size());
        break;
      case Outcome::Refused:
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code(), Code::Denied);
        break;
      case Outcome::Skipped:
        EXPECT_EQ(read, goodPacket().size());
        EXPECT_EQ(queue_->receives(), 2);
        break;
    }
    // Only skipped packets raise the counter. Refused ones fail the read without being counted.
    EXPECT_EQ(refusedOutboundPackets(), refused + (c.outcome == Outcome::Skipped ? 1 : 0));
  }
}

TEST_F(QueueDeviceTest, AdapterControlTrafficIsDroppedAndTheReadGoesOn) {
  // Link-local and multicast traffic is dropped without counting. The read reaches the good packet
  // on its third receive.
  queue_->pushPacket(PacketBuilder("fe80::1", "ff02::fb").build());
  queue_->pushPacket(PacketBuilder("10.0.0.1", "224.0.0.251").build());
  queue_->pushPacket(goodPacket());
  EXPECT_EQ(device_->read(buffer_), goodPacket().size());
  EXPECT_EQ(queue_->receives(), 3);
}

TEST_F(QueueDeviceTest, QueueErrorsArePassedOnAsTheyAre) {
  // The queue's system code must come back unchanged through both read and write.
  queue_->pushError(Error::fromWindows("receive", 1167));
  auto read = device_->read(buffer_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().sysCode(), 1167);

  queue_->failSends(Error::fromWindows("send", 1167));
  auto written = device_->write(goodPacket());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().sysCode(), 1167);
}

TEST_F(QueueDeviceTest, AnEmptyQueueIsPolledAgainAfterTenMillisecondsOnTheClock) {
  std::optional<Result<std::size_t>> read;
  {
    auto reader = readInBackground(read);
    // The reader has found the queue empty once and is now blocked in waitUntil. The packet is
    // pushed only after that, so a single advance of 10ms is needed to wake it.
    ASSERT_TRUE(clock_->awaitWaiters(1));
    EXPECT_EQ(queue_->receives(), 1);
    queue_->pushPacket(goodPacket());
    clock_->advance(10ms);
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, goodPacket().size());
  EXPECT_EQ(queue_->receives(), 2);
  // Exactly one wait of 10ms: one empty poll, one advance, then the second receive finds the
  // packet.
  EXPECT_EQ(clock_->waits(), std::vector<Clock::Duration>{Clock::Duration(10ms)});
}

TEST_F(QueueDeviceTest, ReadWaitingTakesWhatIsQueuedAndNeverWaits) {
  queue_->pushPacket(PacketBuilder("10.0.0.1", "224.0.0.251").build());
  queue_->pushPacket(goodPacket());
  EXPECT_EQ(device_->readWaiting(buffer_), goodPacket().size());
  // On an empty queue readWaiting returns 0 instead of waiting. The three receives are the
  // multicast packet, the good packet, and the empty poll.
  EXPECT_EQ(device_->readWaiting(buffer_), 0U);
  EXPECT_EQ(queue_->receives(), 3);
  EXPECT_TRUE(clock_->waits().empty());

  PacketBytes shorter(kDeviceMTU - 1);
  auto refused = device_->readWaiting(shorter);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isShortBuffer(refused.error()));
  ASSERT_TRUE(device_->close());
  auto closed = device_->readWaiting(buffer_);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(isClosedPipe(closed.error())) << closed.error().text();
}

TEST_F(QueueDeviceTest, WritesPassAWaitingReaderAndCloseEndsItAtOnce) {
  std::optional<Result<std::size_t>> read;
  {
    auto reader = readInBackground(read);
    ASSERT_TRUE(clock_->awaitWaiters(1));

    EXPECT_EQ(device_->write(goodPacket()), goodPacket().size());
    EXPECT_EQ(queue_->sent(), std::vector<PacketBytes>{goodPacket()});

    // close wakes the blocked reader with a closed-pipe error, even though the clock never reaches
    // the 10ms poll.
    EXPECT_TRUE(device_->close());
  }  // joined without the clock moving
  ASSERT_TRUE(read.has_value() && !read->has_value());
  EXPECT_TRUE(isClosedPipe(read->error())) << read->error().text();
  EXPECT_EQ(queue_->ends(), 1);

  // Nothing reaches the queue after close.
  queue_->pushPacket(goodPacket());
  // Snapshot taken after close, so the queue must see no further receive from the read below.
  const int receives = queue_->receives();
  auto again = device_->read(buffer_);
  auto written = device_->write(goodPacket());
  auto started = device_->start();
  ASSERT_FALSE(again);
  ASSERT_FALSE(written);
  ASSERT_FALSE(started);
  EXPECT_TRUE(isClosedPipe(again.error()));
  EXPECT_TRUE(isClosedPipe(written.error()));
  EXPECT_TRUE(isClosedPipe(started.error()));
  EXPECT_EQ(queue_->receives(), receives);
  EXPECT_EQ(queue_->sent().size(), 1U);
}

TEST_F(QueueDeviceTest, CloseEndsTheQueueOnceAndKeepsItsResult) {
  // The queue is set up to fail its end. Both close calls must return that same error, while the
  // queue is ended only once.
  queue_->endWith(fail(Error::fromWindows("end", 6)));
  for (int i = 0; i < 2; ++i) {
    auto closed = device_->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().sysCode(), 6);
  }
  EXPECT_EQ(queue_->ends(), 1);
}

TEST_F(QueueDeviceTest, MalformedPacketsAreNeverWritten) {
  const PacketBytes bad = PacketBuilder("10.0.0.1", "10.0.0.2").ttl(0).build();
  auto refused = device_->write(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
  // Checked before anything else: also on a closed device.
  ASSERT_TRUE(device_->close());
  // Packet checks run before the closed check, so a bad packet is refused with Denied rather than
  // a closed-pipe error.
  refused = device_->write(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
  EXPECT_TRUE(queue_->sent().empty());
}

TEST_F(QueueDeviceTest, StartRules) {
  // Once: nothing moves before a successful start, which happens once.
  makeDevice(StartRule::Once);
  queue_->pushPacket(goodPacket());
  auto read = device_->read(buffer_);
  auto written = device_->write(goodPacket());
  ASSERT_FALSE(read);
  ASSERT_FALSE(written);
  EXPECT_EQ(read.error().code(), Code::Driver);
  EXPECT_EQ(written.error().code(), Code::Driver);
  EXPECT_EQ(queue_->receives(), 0);

  // The failed start counts as one of the two starts and leaves the device unstarted, so the write
  // still fails. The retry succeeds, and the third start call never reaches the queue.
  queue_->failStart(Error(Code::Driver, "no session"));
  auto failed = device_->start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Code::Driver);
  EXPECT_FALSE(device_->write(goodPacket()));
  EXPECT_TRUE(device_->start());
  EXPECT_TRUE(device_->start());
  EXPECT_EQ(queue_->starts(), 2);
  EXPECT_EQ(device_->write(goodPacket()), goodPacket().size());

  // EveryCall: the queue keeps its own state.
  makeDevice(StartRule::EveryCall);
  queue_->pushPacket(goodPacket());
  // Under EveryCall the read works without a start, and each later start call reaches the queue.
  EXPECT_EQ(device_->read(buffer_), goodPacket().size());
  EXPECT_TRUE(device_->start());
  EXPECT_TRUE(device_->start());
  EXPECT_EQ(queue_->starts(), 2);
}

}  // namespace
}  // namespace veraro
