#include "packet/ip_packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/ip_tunnel.hpp"
#include "ip/packets.hpp"
#include "support/fake_clock.hpp"

namespace veraro {
namespace {

using Bytes = std::vector<std::uint8_t>;

void setBE16(Bytes& packet, std::size_t at, std::size_t value) {
  packet[at] = static_cast<std::uint8_t>(value >> 8U);
  packet[at + 1] = static_cast<std::uint8_t>(value & 0xFFU);
}

// A UDP packet 10.0.0.1 -> 10.0.0.2 of `size` bytes with a valid header.
Bytes ipv4(std::size_t size = 28, const std::function<void(Bytes&)>& edit = {}) {
  Bytes packet(size);
  packet[0] = 0x45;
  setBE16(packet, 2, size);
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 10;
  packet[15] = 1;
  packet[16] = 10;
  packet[19] = 2;
  if (edit) {
    edit(packet);
  }
  testbed::setIPv4Checksum(packet);
  return packet;
}

// A TCP packet fd00::1 -> fd00::2 with `payload` bytes after the header.
Bytes ipv6(std::size_t payload = 8, const std::function<void(Bytes&)>& edit = {}) {
  Bytes packet(40 + payload);
  packet[0] = 0x60;
  setBE16(packet, 4, payload);
  packet[6] = 6;
  packet[7] = 64;
  packet[8] = 0xFD;
  packet[23] = 1;
  packet[24] = 0xFD;
  packet[39] = 2;
  if (edit) {
    edit(packet);
  }
  return packet;
}

// A UDP packet with an `ihl`-word header whose addresses and options are
// mostly 0xFF bytes, so that its 16-bit sum carries, and a valid checksum
// computed word by word.
Bytes packetWithHeaderWords(std::size_t ihl) {
  const std::size_t headerLength = ihl * 4;
  Bytes packet(headerLength + 8, 0xFF);
  packet[0] = static_cast<std::uint8_t>(0x40U | ihl);
  packet[1] = 0;
  packet[2] = 0;
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[6] = 0x40;
  packet[7] = 0;
  packet[9] = 17;
  testbed::setIPv4Checksum(packet);
  return packet;
}

TEST(InspectIPPacket, AcceptsWellFormedPacketsAndReportsTheirEnds) {
  auto v4 = inspectIPPacket(ipv4(), 1280);
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(v4->source.text(), "10.0.0.1");
  EXPECT_EQ(v4->destination.text(), "10.0.0.2");

  auto v6 = inspectIPPacket(ipv6(), 1280);
  ASSERT_TRUE(v6) << v6.error().text();
  EXPECT_EQ(v6->source.text(), "fd00::1");
  EXPECT_EQ(v6->destination.text(), "fd00::2");

  EXPECT_TRUE(inspectIPPacket(ipv4(1280), 1280));
  EXPECT_TRUE(inspectIPPacket(ipv4(28, [](Bytes& p) { p[6] = 0x40; }), 1280)) << "DF only";
  EXPECT_TRUE(inspectIPPacket(ipv4(28, [](Bytes& p) { p[9] = 1; }), 1280));
  EXPECT_TRUE(inspectIPPacket(ipv6(8, [](Bytes& p) { p[6] = 58; }), 1280));
}

TEST(InspectIPPacket, RefusesMalformedOrUnsupportedPackets) {
  struct Case {
    std::string name;
    Bytes packet;
  };
  Bytes badChecksum = ipv4();
  badChecksum[11] ^= 0x01U;
  const std::vector<Case> cases = {
      {"shorter than 20", Bytes(19, 0x45)},
      {"MTU + 1", ipv4(1281)},
      {"version 5", ipv4(28, [](Bytes& p) { p[0] = 0x55; })},
      {"IPv4 header length 16", ipv4(28, [](Bytes& p) { p[0] = 0x44; })},
      {"IPv4 header longer than packet", ipv4(28, [](Bytes& p) { p[0] = 0x48; })},
      {"IPv4 total length short", ipv4(28, [](Bytes& p) { setBE16(p, 2, 27); })},
      {"IPv4 more fragments", ipv4(28, [](Bytes& p) { p[6] = 0x20; })},
      {"IPv4 fragment offset", ipv4(28, [](Bytes& p) { p[7] = 0x01; })},
      {"IPv4 reserved flag", ipv4(28, [](Bytes& p) { p[6] = 0x80; })},
      {"IPv4 TTL 0", ipv4(28, [](Bytes& p) { p[8] = 0; })},
      {"IPv4 protocol 47", ipv4(28, [](Bytes& p) { p[9] = 47; })},
      {"IPv4 checksum", badChecksum},
      {"IPv6 shorter than its header", Bytes{0x60, 0, 0, 0, 0, 0, 6, 64, 0, 0, 0, 0, 0, 0,
                                             0,    0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0}},
      {"IPv6 payload length", ipv6(8, [](Bytes& p) { setBE16(p, 4, 9); })},
      {"IPv6 hop limit 0", ipv6(8, [](Bytes& p) { p[7] = 0; })},
      {"IPv6 hop-by-hop header", ipv6(8, [](Bytes& p) { p[6] = 0; })},
      {"IPv6 mapped source", ipv6(8,
                                  [](Bytes& p) {
                                    std::fill(p.begin() + 8, p.begin() + 24, 0);
                                    p[18] = p[19] = 0xFF;
                                  })},
      {"IPv6 mapped destination", ipv6(8,
                                       [](Bytes& p) {
                                         std::fill(p.begin() + 24, p.begin() + 40, 0);
                                         p[34] = p[35] = 0xFF;
                                       })},
  };
  for (const auto& c : cases) {
    auto result = inspectIPPacket(c.packet, 1280);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code(), Code::Denied) << c.name;
  }
}

TEST(InspectIPPacket, HeaderChecksumCoversEveryHeaderWord) {
  for (const std::size_t ihl : {std::size_t{5}, std::size_t{6}, std::size_t{15}}) {
    SCOPED_TRACE(ihl);
    const Bytes valid = packetWithHeaderWords(ihl);
    ASSERT_TRUE(inspectIPPacket(valid, 1500));
    // One bit off anywhere in the addresses or options, in either byte of a
    // word, fails the sum.
    for (std::size_t at = 12; at < ihl * 4; ++at) {
      Bytes altered = valid;
      altered[at] ^= (at % 2 == 0) ? 0x80U : 0x01U;
      auto result = inspectIPPacket(altered, 1500);
      ASSERT_FALSE(result) << "byte " << at;
      EXPECT_EQ(result.error().code(), Code::Denied);
    }
  }
}

TEST(LocalAdapterControlPacket, RecognisesLocalTrafficOnly) {
  struct Case {
    std::string name;
    Bytes packet;
    bool control;
  };
  const std::vector<Case> cases = {
      {"ordinary IPv4", ipv4(), false},
      {"ordinary IPv6", ipv6(), false},
      {"too short", Bytes(19, 0x45), false},
      {"IPv4 unspecified source", ipv4(28, [](Bytes& p) { p[12] = p[15] = 0; }), true},
      {"IPv4 link-local source",
       ipv4(28,
            [](Bytes& p) {
              p[12] = 169;
              p[13] = 254;
            }),
       true},
      {"IPv4 link-local destination",
       ipv4(28,
            [](Bytes& p) {
              p[16] = 169;
              p[17] = 254;
            }),
       true},
      {"IPv4 multicast",
       ipv4(28,
            [](Bytes& p) {
              p[16] = 224;
              p[19] = 251;
            }),
       true},
      {"IPv4 broadcast", ipv4(28, [](Bytes& p) { p[16] = p[17] = p[18] = p[19] = 255; }), true},
      {"IPv4 multicast with wrong total length",
       ipv4(28,
            [](Bytes& p) {
              p[16] = 224;
              setBE16(p, 2, 40);
            }),
       false},
      {"IPv6 unspecified source", ipv6(8, [](Bytes& p) { p[8] = p[23] = 0; }), true},
      {"IPv6 link-local source",
       ipv6(8,
            [](Bytes& p) {
              p[8] = 0xFE;
              p[9] = 0x80;
            }),
       true},
      {"IPv6 link-local destination",
       ipv6(8,
            [](Bytes& p) {
              p[24] = 0xFE;
              p[25] = 0xBF;
            }),
       true},
      {"IPv6 site-local destination is not link-local",
       ipv6(8,
            [](Bytes& p) {
              p[24] = 0xFE;
              p[25] = 0xC0;
            }),
       false},
      {"IPv6 multicast",
       ipv6(8,
            [](Bytes& p) {
              p[24] = 0xFF;
              p[25] = 0x02;
            }),
       true},
      {"IPv6 multicast with wrong length",
       ipv6(8,
            [](Bytes& p) {
              p[24] = 0xFF;
              setBE16(p, 4, 7);
            }),
       false},
      {"version 5",
       ipv4(28,
            [](Bytes& p) {
              p[0] = 0x55;
              p[16] = 224;
            }),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localAdapterControlPacket(c.packet), c.control) << c.name;
  }
}

// An in-memory stream: reads take what the test queued (blocking until more
// arrives, the stream closes or the read deadline passes); writes are kept.
class MemoryStream final : public net::Stream {
 public:
  void feed(const Bytes& bytes) {
    std::scoped_lock lock(mu_);
    incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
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

  Result<std::size_t> read(const Context&, std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    while (incoming_.empty() && !closed_) {
      if (readDeadline_ && net::Clock::now() >= *readDeadline_) {
        return fail(net::timeoutError("read"));
      }
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    if (closed_) {
      return fail(net::closedError("read"));
    }
    const std::size_t n = std::min(buffer.size(), incoming_.size());
    std::copy_n(incoming_.begin(), n, buffer.begin());
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  using Stream::write;
  Status write(const Context&, std::span<const std::uint8_t> data) override {
    std::scoped_lock lock(mu_);
    if (closed_) {
      return fail(net::closedError("write"));
    }
    written_.insert(written_.end(), data.begin(), data.end());
    return {};
  }
  Status closeWrite() override { return {}; }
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
  bool closed_ = false;
  net::Deadline readDeadline_;
};

Bytes frame(const Bytes& packet) {
  // Sized once: appending made optimised mingw-w64 builds of GCC 12 warn
  // about a copy out of bounds that cannot happen.
  Bytes out(2 + packet.size());
  setBE16(out, 0, packet.size());
  std::ranges::copy(packet, out.begin() + 2);
  return out;
}

Bytes frameOfLength(std::size_t length) {
  Bytes out(2 + length);
  setBE16(out, 0, length);
  return out;
}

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

TEST_F(IPTunnelTest, SkipsKeepalivesAndReadsWholePacketsUpToTheMTU) {
  const Bytes full = ipv4(1280);
  Bytes wire = {0, 0, 0, 0};
  for (const Bytes& part : {frame(ipv4()), Bytes{0, 0}, frame(full)}) {
    wire.insert(wire.end(), part.begin(), part.end());
  }
  stream->feed(wire);
  auto first = tunnel->readPacket();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, ipv4());
  const auto deadline = stream->readDeadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, net::Clock::now() + std::chrono::seconds(85));
  auto second = tunnel->readPacket();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, full);
  EXPECT_FALSE(tunnel->closed());
}

TEST_F(IPTunnelTest, BadIncomingFramesCloseTheTunnel) {
  struct Case {
    std::string name;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {"length 19", frameOfLength(19)},
      {"length MTU + 1", frameOfLength(1281)},
      {"packet failing its check", frame(ipv4(28, [](Bytes& p) { p[8] = 0; }))},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<MemoryStream>();
    MemoryStream* raw = owned.get();
    IPTunnel local(std::move(owned), 1280);
    raw->feed(c.wire);
    auto got = local.readPacket();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), Code::Denied) << c.name;
    EXPECT_TRUE(local.closed()) << c.name;
    EXPECT_TRUE(raw->isClosed()) << c.name;
  }
}

TEST_F(IPTunnelTest, ReadFailureIsReturnedAndClosesTheTunnel) {
  stream->feed({0, 28, 0x45});  // a frame cut short by the peer
  std::thread closer([this] {
    // Real time: the read waits on the stream, not on a clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->close();
  });
  auto got = tunnel->readPacket();
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), Code::None);
  EXPECT_TRUE(tunnel->closed());
}

TEST_F(IPTunnelTest, WritesOneFramePerPacketAndRefusesBadPacketsWithoutClosing) {
  ASSERT_TRUE(tunnel->writePacket(ipv6()));
  EXPECT_EQ(stream->written(), frame(ipv6()));

  auto refused = tunnel->writePacket(ipv6(8, [](Bytes& p) { p[6] = 0; }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
  EXPECT_FALSE(tunnel->closed());
  EXPECT_EQ(stream->written(), frame(ipv6()));

  stream->close();
  auto broken = tunnel->writePacket(ipv4());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(tunnel->closed());
  EXPECT_TRUE(tunnel->close()) << "a later Close succeeds";
}

TEST_F(IPTunnelTest, KeepaliveTaskWritesEmptyFramesAndEndsWithItsContext) {
  const Context ctx = Context::withCancel(Context::background());
  tunnel->startKeepalive(ctx);
  // Each time the task waits again, it has written what was due.
  ASSERT_TRUE(clock->awaitWaiters(1));
  clock->advance(kTunnelKeepaliveEvery - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_TRUE(stream->written().empty());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_EQ(stream->written(), (Bytes{0, 0}));
  clock->advance(kTunnelKeepaliveEvery);
  ASSERT_TRUE(clock->awaitWaiters(1));
  EXPECT_EQ(stream->written(), (Bytes{0, 0, 0, 0}));
  ctx.cancel();
  const auto closeBy = net::Clock::now() + std::chrono::seconds(2);
  while (!tunnel->closed() && net::Clock::now() < closeBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(tunnel->closed());
  EXPECT_TRUE(stream->isClosed());
}

TEST_F(IPTunnelTest, CloseStopsTheKeepaliveTaskAtOnce) {
  tunnel->startKeepalive(Context::background());
  const auto start = net::Clock::now();
  ASSERT_TRUE(tunnel->close());
  EXPECT_LT(net::Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(stream->written().empty());
}

}  // namespace
}  // namespace veraro
