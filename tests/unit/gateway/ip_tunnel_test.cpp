// The IP tunnel: framing, packet checks, keepalives and teardown, over
// in-memory streams.

#include "gateway/ip_tunnel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/packet_builder.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

// A stream whose close() blocks until the test releases it, as a TLS close
// waiting for its close_notify does; everything else fails at once.
class SlowClosingStream final : public net::Stream {
 public:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;

    void waitEntered() {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return entered; });
    }
    void release() {
      std::scoped_lock lock(mu);
      released = true;
      cv.notify_all();
    }
  };

  explicit SlowClosingStream(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  Result<std::size_t> read(const Context&, std::span<std::uint8_t>) override {
    return fail(net::closedError("read"));
  }
  using Stream::write;
  Status write(const Context&, std::span<const std::uint8_t>) override {
    return fail(net::closedError("write"));
  }
  Status closeWrite() override { return {}; }
  void close() override {
    std::unique_lock lock(gate_->mu);
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [this] { return gate_->released; });
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}
  [[nodiscard]] net::SocketAddress remoteAddress() const override { return {}; }

 private:
  std::shared_ptr<Gate> gate_;
};

// A hundred rounds give the destructor and the keepalive task's close many chances to overlap in
// the one order that could deadlock.
TEST(IPTunnelTeardown, DestroyingWhileTheKeepaliveTaskClosesNeverHangs) {
  for (int round = 0; round < 100; ++round) {
    auto gate = std::make_shared<SlowClosingStream::Gate>();
    // The tunnel owns the stream, while the gate stays shared with the test; 1280 is the MTU.
    auto tunnel = std::make_unique<IPTunnel>(std::make_unique<SlowClosingStream>(gate), 1280);
    const Context ctx = Context::withCancel(Context::background());
    tunnel->startKeepalive(ctx);
    ctx.cancel();         // the keepalive task starts closing the tunnel ...
    gate->waitEntered();  // ... and is now inside the stream's close

    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    // Destruction runs on its own thread so that this thread stays free to open the gate and to
    // time out if the destructor never returns.
    std::thread owner([tunnel = std::move(tunnel), destroyed = std::move(destroyed)]() mutable {
      tunnel.reset();
      destroyed.set_value();
    });
    // The owner gets a moment to reach the destructor's wait for the
    // keepalive task before the close ends; a fake clock cannot order that.
    std::this_thread::sleep_for(1ms);
    gate->release();
    // Ten seconds bounds the wait: a destructor that is still blocked by then counts as hung, not
    // slow.
    if (done.wait_for(10s) != std::future_status::ready) {
      owner.detach();  // deadlocked for good; only failing is left
      FAIL() << "round " << round << ": the tunnel's destruction hangs";
    }
    // Joining is only reached once the destructor has returned, so it cannot block.
    owner.join();
  }
}

using Bytes = std::vector<std::uint8_t>;
using testing::PacketBuilder;

// Both builders use fixed addresses, so two packets built with the same settings compare equal
// byte for byte.
PacketBuilder v4() {
  return PacketBuilder("10.0.0.1", "10.0.0.2");
}
PacketBuilder v6() {
  return PacketBuilder("fd00::1", "fd00::2");
}

// Stores the low 16 bits of `value` big-endian at `at` and `at + 1`; for example 1280 gives 0x05
// then 0x00. Higher bits are dropped.
void setBE16(Bytes& bytes, std::size_t at, std::size_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8U);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// An in-memory stream: reads take what the test queued (blocking until more
// arrives, the stream closes or the read deadline passes); writes are kept.
class MemoryStream final : public net::Stream {
 public:
  // Appends to what is already queued and wakes a read that may be blocked waiting for data.
  void feed(const Bytes& bytes) {
    std::scoped_lock lock(mu_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  Bytes written() {
    std::scoped_lock lock(mu_);
    return written_;
  }
  bool isClosed() {
    std::scoped_lock lock(mu_);
    return closed_;
  }
  net::Deadline readDeadline() {
    std::scoped_lock lock(mu_);
    return readDeadline_;
  }
  // Each read brings at most `bytes`, as a transport cutting records would.
  void limitReads(std::size_t bytes) {
    std::scoped_lock lock(mu_);
    readLimit_ = bytes;
  }

  // The 5 ms wait bounds each sleep, so the read deadline is checked again even when nothing
  // notifies. The deadline is measured on net::Clock, not on the fixture's fake clock.
  Result<std::size_t> read(const Context&, std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    while (incoming_.empty() && !closed_) {
      if (readDeadline_ && net::Clock::now() >= *readDeadline_) {
        return fail(net::timeoutError("read"));
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Once closed, the read fails even if bytes are still queued.
    if (closed_) {
      return fail(net::closedError("read"));
    }
    // For example, a 4096-byte buffer, 10 queued bytes and a limit of 7 give 7 bytes, and the
    // other 3 stay queued for the next read.
    const std::size_t n = std::min({buffer.size(), incoming_.size(), readLimit_});
    std::copy_n(incoming_.begin(), n, buffer.begin());
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  using Stream::write;
  // Each successful call counts as one write, which lets a test tell one batched write from
  // several.
  Status write(const Context&, std::span<const std::uint8_t> data) override {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return fail(net::closedError("write"));
    }
    written_.insert(written_.end(), data.begin(), data.end());
    ++writes_;
    return {};
  }
  int writes() {
    std::scoped_lock lock(mu_);
    return writes_;
  }
  Status closeWrite() override { return {}; }
  // Wakes a blocked read, which then fails with the closed error.
  void close() override {
    std::scoped_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void setReadDeadline(net::Deadline deadline) override {
    std::scoped_lock lock(mu_);
    readDeadline_ = deadline;
  }
  void setWriteDeadline(net::Deadline) override {}
  [[nodiscard]] net::SocketAddress remoteAddress() const override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> incoming_;
  Bytes written_;
  int writes_ = 0;
  bool closed_ = false;
  net::Deadline readDeadline_;
  // SIZE_MAX means reads are never cut short.
  std::size_t readLimit_ = SIZE_MAX;
};

// Builds a frame as a two-byte big-endian length followed by the packet; a 28-byte packet becomes
// 0, 28 and then its bytes.
Bytes frame(const Bytes& packet) {
  // Sized once: appending made optimised mingw-w64 builds of GCC 12 warn
  // about a copy out of bounds that cannot happen.
  Bytes out(2 + packet.size());
  setBE16(out, 0, packet.size());
  std::ranges::copy(packet, out.begin() + 2);
  return out;
}

// Builds a header claiming `length` followed by that many zero bytes, for cases where only the
// claimed length matters.
Bytes frameOfLength(std::size_t length) {
  Bytes out(2 + length);
  setBE16(out, 0, length);
  return out;
}

// The fixture keeps a raw pointer to the stream the tunnel owns; it is valid only while `tunnel`
// lives. The fake clock is passed in so that tests control when keepalives fall due.
class IPTunnelTest : public ::testing::Test {
 protected:
  IPTunnelTest() {
    auto owned = std::make_unique<MemoryStream>();
    stream = owned.get();
    tunnel = std::make_unique<IPTunnel>(std::move(owned), 1280, clock);
  }
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  MemoryStream* stream;
  std::unique_ptr<IPTunnel> tunnel;
};

// The wire holds two empty frames (keepalives), a small packet, one more keepalive and then a
// packet of exactly the MTU; every keepalive must be skipped.
TEST_F(IPTunnelTest, SkipsKeepalivesAndReadsWholePacketsUpToTheMTU) {
  const Bytes full = v4().size(1280).build();
  Bytes wire = {0, 0, 0, 0};
  for (const Bytes& part : {frame(v4().build()), Bytes{0, 0}, frame(full)}) {
    wire.insert(wire.end(), part.begin(), part.end());
  }
  stream->feed(wire);
  auto first = tunnel->readPacket();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, v4().build());
  const auto deadline = stream->readDeadline();
  ASSERT_TRUE(deadline);
  // After a read the tunnel has pushed the stream's read deadline more than 85 s past the current
  // real time.
  EXPECT_GT(*deadline, net::Clock::now() + std::chrono::seconds(85));
  auto second = tunnel->readPacket();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, full);
  EXPECT_FALSE(tunnel->closed());
}

TEST_F(IPTunnelTest, PacketsComeOutWholeAndInOrderWhereverTheStreamCutsTheFrames) {
  // More than one read buffer of frames of many sizes with keepalives among
  // them, so that frames straddle reads and the buffer's end.
  std::vector<Bytes> packets;
  Bytes wire;
  // Every third packet is 1280 bytes; the rest are 20 + (i·37) mod 1200 bytes, for example 57 when
  // i is 1. Each identification differs, so a swapped or repeated packet would not compare equal.
  // Every fifth packet is followed by a keepalive.
  for (std::uint16_t i = 0; packets.size() < 160; ++i) {
    const std::size_t size = i % 3 == 0 ? 1280 : 20 + (i * 37U) % 1200;
    packets.push_back(v4().size(size).identification(i).build());
    const Bytes framed = frame(packets.back());
    wire.insert(wire.end(), framed.begin(), framed.end());
    if (i % 5 == 0) {
      wire.insert(wire.end(), {0, 0});
    }
  }
  // 1282 is one full frame: a 2-byte header plus 1280 bytes. The wire must exceed the read buffer
  // by more than two such frames.
  ASSERT_GT(wire.size(), kTunnelReadBuffer + 2 * 1282);
  // The limits cover byte-by-byte reads, an odd small size, one byte more than a full frame, and
  // no limit.
  for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{1283}, SIZE_MAX}) {
    SCOPED_TRACE("reads of at most " + std::to_string(limit) + " bytes");
    auto owned = std::make_unique<MemoryStream>();
    MemoryStream* raw = owned.get();
    // A fresh tunnel for each limit, so that no state is left over from the previous pass.
    IPTunnel local(std::move(owned), 1280);
    raw->limitReads(limit);
    raw->feed(wire);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      auto got = local.readPacket();
      ASSERT_TRUE(got) << "packet " << i << ": " << got.error().text();
      ASSERT_EQ(*got, packets[i]) << "packet " << i;
    }
    EXPECT_FALSE(local.closed());
  }
}

TEST_F(IPTunnelTest, BadIncomingFramesCloseTheTunnel) {
  struct Case {
    std::string name;
    Bytes wire;
  };
  // 19 is one byte shorter than a minimal IPv4 header, 1281 is one byte over the MTU, and a TTL of
  // 0 fails the packet check.
  const std::vector<Case> cases = {
      {"length 19", frameOfLength(19)},
      {"length MTU + 1", frameOfLength(1281)},
      {"packet failing its check", frame(v4().ttl(0).build())},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<MemoryStream>();
    MemoryStream* raw = owned.get();
    IPTunnel local(std::move(owned), 1280);
    raw->feed(c.wire);
    auto got = local.readPacket();
    ASSERT_FALSE(got) << c.name;
    // Every bad frame is refused with Denied and closes both the tunnel and its stream.
    EXPECT_EQ(got.error().code(), Code::Denied) << c.name;
    EXPECT_TRUE(local.closed()) << c.name;
    EXPECT_TRUE(raw->isClosed()) << c.name;
  }
}

TEST_F(IPTunnelTest, ReadFailureIsReturnedAndClosesTheTunnel) {
  // The header claims 28 bytes but only one follows, so the read blocks until the stream is
  // closed.
  stream->feed({0, 28, 0x45});  // a frame cut short by the peer
  std::thread closer([this] {
    // Real time: the read waits on the stream, not on a clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->close();
  });
  auto got = tunnel->readPacket();
  closer.join();
  ASSERT_FALSE(got);
  // A stream failure comes back with Code::None, not the Denied used for bad frames.
  EXPECT_EQ(got.error().code(), Code::None);
  EXPECT_TRUE(tunnel->closed());
}

TEST_F(IPTunnelTest, WritesOneFramePerPacketAndRefusesBadPacketsWithoutClosing) {
  ASSERT_TRUE(tunnel->writePacket(v6().build()));
  EXPECT_EQ(stream->written(), frame(v6().build()));

  // Protocol 0 is refused before anything is written, and the tunnel stays open.
  auto refused = tunnel->writePacket(v6().protocol(0).build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
  EXPECT_FALSE(tunnel->closed());
  EXPECT_EQ(stream->written(), frame(v6().build()));

  // Once the stream is closed underneath it, a failed write closes the tunnel.
  stream->close();
  auto broken = tunnel->writePacket(v4().build());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(tunnel->closed());
  EXPECT_TRUE(tunnel->close()) << "a later Close succeeds";
}

TEST_F(IPTunnelTest, QueuedPacketsGoOutTogetherInOneWrite) {
  // Queued packets are not written until flush(); the refused one is never queued.
  ASSERT_TRUE(tunnel->queuePacket(v4().build()));
  ASSERT_TRUE(tunnel->queuePacket(v6().build()));
  const auto refused = tunnel->queuePacket(v6().protocol(0).build());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
  EXPECT_EQ(stream->writes(), 0);
  ASSERT_TRUE(tunnel->flush());
  Bytes both = frame(v4().build());
  const Bytes second = frame(v6().build());
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(stream->written(), both);
  EXPECT_EQ(stream->writes(), 1);
  // A flush with an empty queue issues no write.
  ASSERT_TRUE(tunnel->flush());
  EXPECT_EQ(stream->writes(), 1) << "nothing waits";

  // A full queue is written before the frame that would overfill it.
  const std::size_t each = frame(v4().build()).size();
  // `fit` frames fill the queue without a write. The next packet first writes those `fit` frames
  // in one write and then stays queued itself, which is why the total written grows by exactly
  // fit·each.
  const std::size_t fit = kTunnelQueuedBytes / each;
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_TRUE(tunnel->queuePacket(v4().build()));
  }
  EXPECT_EQ(stream->writes(), 1);
  ASSERT_TRUE(tunnel->queuePacket(v4().build()));
  EXPECT_EQ(stream->writes(), 2);
  EXPECT_EQ(stream->written().size(), both.size() + fit * each);

  stream->close();
  // A flush that fails because the stream is closed also closes the tunnel.
  EXPECT_FALSE(tunnel->flush());
  EXPECT_TRUE(tunnel->closed());
}

TEST_F(IPTunnelTest, KeepaliveTaskWritesEmptyFramesAndEndsWithItsContext) {
  const Context ctx = Context::withCancel(Context::background());
  tunnel->startKeepalive(ctx);
  // Each time the task waits again, it has written what was due.
  ASSERT_TRUE(clock->awaitWaiters(1));
  // One millisecond short of the period, nothing is written yet.
  clock->advance(kTunnelKeepaliveEvery - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_TRUE(stream->written().empty());
  // Reaching the period writes exactly one empty frame, 0 and 0.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_EQ(stream->written(), (Bytes{0, 0}));
  clock->advance(kTunnelKeepaliveEvery);
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_EQ(stream->written(), (Bytes{0, 0, 0, 0}));
  ctx.cancel();
  // The task closes the tunnel on its own thread: closed() turns true before
  // the stream underneath is closed, so wait for the stream.
  EXPECT_TRUE(testing::eventually([&] { return stream->isClosed(); }));
  EXPECT_TRUE(tunnel->closed());
}

TEST_F(IPTunnelTest, CloseStopsTheKeepaliveTaskAtOnce) {
  // A background context is never cancelled, so only close() can end the task.
  tunnel->startKeepalive(Context::background());
  const auto start = net::Clock::now();
  ASSERT_TRUE(tunnel->close());
  // The 500 ms bound is real time; the fake clock is never advanced, so no keepalive is written.
  EXPECT_LT(net::Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(stream->written().empty());
}

}  // namespace
}  // namespace veraro
