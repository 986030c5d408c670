/*
 * Exercises bridgeIP, which moves IP packets between a packet device and a tunnel until one end
 * fails or its context ends. The Bridge fixture runs bridgeIP on an async task over fake ends that
 * share one CloseLog. Each test pushes packets into the device or queues them on the tunnel, and
 * waits until the fakes see writes or a blocked reader. It then ends the run with an injected
 * failure or a cancellation, and checks the returned Status and that the tunnel closed before the
 * device. Other tests call bridgeIP directly with arguments it refuses up front, and AnsweringPeer
 * drives a real IPTunnel over loopback TCP.
 */
#include "service/bridge/ip_bridge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.hpp"
#include "service/device/device_packets.hpp"
#include "support/packet_builder.hpp"
#include "unit/service/bridge/bridge_fakes.hpp"

namespace veraro {
namespace {

using testing::CloseLog;
using testing::FakePacketDevice;
using testing::FakeTunnel;
using testing::Packet;
using testing::PacketBuilder;
using testing::WatchedDevice;

// The adapter's two addresses, one per family; start() passes both by default, and the last test
// passes only the IPv4 one.
const std::array<net::IPAddress, 2> kAdapter{*net::IPAddress::parse("10.8.0.2"),
                                             *net::IPAddress::parse("fd00::2")};

// A bridge between a fake device and a fake tunnel, run on a thread of its
// own; the test feeds both ends and reads what came out.
class Bridge {
 public:
  // Both fakes record into the same log, so closes of the two ends land in one ordered record;
  // 1400 is the MTU that the oversize cases exceed by one byte.
  explicit Bridge(std::size_t mtu = 1400) : tunnel(log, mtu), watched(device, log) {}
  // Cancelling first is what lets the task return; the wait then keeps the fakes, which are
  // destroyed after this body, alive until bridgeIP has finished with them.
  ~Bridge() {
    ctx.cancel();
    // After result() has called get() the future is no longer valid, so the wait is skipped.
    if (running_.valid()) {
      running_.wait();
    }
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The lambda copies the span but not the addresses, so they must outlive the task; the default
  // is a namespace-level constant.
  void start(std::span<const net::IPAddress> addresses = kAdapter) {
    // std::launch::async forces a separate thread, so bridgeIP runs while the test feeds both
    // ends.
    running_ = std::async(std::launch::async, [this, addresses] {
      return bridgeIP(ctx, &tunnel, &watched, addresses);
    });
  }
  // Waits (at most 5 s) for the bridge to return.
  Status result() {
    // On timeout the failure is recorded and the context is cancelled, so get() below waits for a
    // bridge that has been told to stop instead of one that may never return.
    if (running_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the bridge did not return";
      ctx.cancel();
    }
    return running_.get();
  }
  // Both ends closed once, the tunnel first, and no call left running.
  void expectWoundUp() const {
    EXPECT_EQ(tunnel.closes(), 1);
    EXPECT_EQ(device.closes(), 1);
    // CloseLog keeps call order, so this checks that the tunnel closed before the device, not only
    // that both closed.
    EXPECT_EQ(log.names(), (std::vector<std::string>{"tunnel", "device"}));
    // A read still in progress after bridgeIP returned would mean a task outlived the call.
    EXPECT_EQ(tunnel.readsInProgress(), 0);
    EXPECT_EQ(watched.readsInProgress(), 0);
  }

  CloseLog log;
  FakeTunnel tunnel;
  FakePacketDevice device;
  WatchedDevice watched;
  // A cancellable child of the background context; tests cancel it to end a run, and the
  // destructor cancels it too.
  Context ctx = Context::withCancel(Context::background());

 private:
  std::future<Status> running_;
};

TEST(IPBridge, CarriesPacketsBothWays) {
  Bridge bridge;
  bridge.start();
  // The outbound set mixes both families and includes packets of exactly the 1400-byte tunnel MTU,
  // which must pass.
  const std::vector<Packet> outbound = {
      PacketBuilder("10.8.0.2", "198.51.100.7").build(),
      PacketBuilder("fd00::2", "2001:db8::7").protocol(6).size(1400).build(),
      PacketBuilder("10.8.0.2", "198.51.100.7").protocol(1).size(1400).build(),
  };
  const std::vector<Packet> inbound = {
      PacketBuilder("198.51.100.7", "10.8.0.2").build(),
      PacketBuilder("2001:db8::7", "fd00::2").protocol(58).build(),
  };
  // Both directions are fed before any wait, so they run at the same time.
  for (const Packet& packet : outbound) {
    bridge.device.pushRead(packet);
  }
  for (const Packet& packet : inbound) {
    bridge.tunnel.queue(packet);
  }
  // Waiting on counts and then comparing whole lists checks both the content and the order of each
  // direction.
  ASSERT_TRUE(bridge.tunnel.awaitWritten(outbound.size()));
  ASSERT_TRUE(bridge.device.awaitWritten(inbound.size()));
  EXPECT_EQ(bridge.tunnel.written(), outbound);
  EXPECT_EQ(bridge.device.written(), inbound);

  // The outbound direction reads every packet into the same 9,001 bytes.
  ASSERT_TRUE(bridge.device.awaitBlockedReader());
  const auto buffers = bridge.watched.readBuffers();
  // The reader is blocked on a fourth read, so three completed reads plus the pending one make
  // outbound.size() + 1 recorded buffers.
  ASSERT_EQ(buffers.size(), outbound.size() + 1);
  for (const auto& buffer : buffers) {
    EXPECT_EQ(buffer, buffers.front());
    EXPECT_EQ(buffer.second, 9001U);
  }

  // A tunnel read failure ends the bridge with that same error, and the device end is wound up as
  // well.
  bridge.tunnel.failReads(Error(Code::Unavailable, "gateway gone"));
  const Status result = bridge.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), Error(Code::Unavailable, "gateway gone").text());
  bridge.expectWoundUp();
}

// One program's stray packet (a large datagram the kernel fragments, a
// spoofed source) must not end everybody's session: it is dropped and
// counted, and the packets around it go through.
TEST(IPBridge, RefusedOutboundPacketIsDroppedAndTheBridgeGoesOn) {
  // Each case is one packet the bridge must refuse on the way out; each runs in a fresh Bridge, so
  // a failure stays within its own trace.
  const struct {
    const char* name;
    Packet packet;
  } cases[] = {
      {"more fragments", PacketBuilder("10.8.0.2", "198.51.100.7").fragmentField(0x2000).build()},
      {"fragment offset", PacketBuilder("10.8.0.2", "198.51.100.7").fragmentField(0x4001).build()},
      {"bad checksum", PacketBuilder("10.8.0.2", "198.51.100.7").corruptChecksum().build()},
      {"TTL 0", PacketBuilder("10.8.0.2", "198.51.100.7").ttl(0).build()},
      {"IGMP", PacketBuilder("10.8.0.2", "198.51.100.7").protocol(2).build()},
      {"IPv6 extension header", PacketBuilder("fd00::2", "2001:db8::7").protocol(0).build()},
      {"above the tunnel MTU", PacketBuilder("10.8.0.2", "198.51.100.7").size(1401).build()},
      {"foreign source", PacketBuilder("10.8.0.3", "198.51.100.7").build()},
      {"foreign IPv6 source", PacketBuilder("fd00::3", "2001:db8::7").build()},
      {"gateway's source", PacketBuilder("198.51.100.7", "10.8.0.2").build()},
      {"not IP", Packet(40, 0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    bridge.start();
    // The counter is shared by all bridges, so the test compares against a snapshot rather than
    // against zero.
    const std::uint64_t refused = refusedOutboundPackets();
    // Only don't-fragment set passes.
    const Packet good = PacketBuilder("10.8.0.2", "198.51.100.7").fragmentField(0x4000).build();
    // The refused packet sits between two good ones, so passing shows both that it was dropped and
    // that reading went on after it.
    bridge.device.pushRead(good);
    bridge.device.pushRead(c.packet);
    bridge.device.pushRead(good);
    ASSERT_TRUE(bridge.tunnel.awaitWritten(2));
    // The blocked reader shows that all three pushed packets were consumed, so the counter check
    // below cannot run ahead of the bridge.
    ASSERT_TRUE(bridge.device.awaitBlockedReader());
    EXPECT_EQ(bridge.tunnel.written(), (std::vector<Packet>{good, good}));
    EXPECT_EQ(refusedOutboundPackets(), refused + 1);
    // Inbound traffic still flows.
    const Packet reply = PacketBuilder("198.51.100.7", "10.8.0.2").build();
    bridge.tunnel.queue(reply);
    ASSERT_TRUE(bridge.device.awaitWritten(1));
    EXPECT_EQ(bridge.device.written(), std::vector<Packet>{reply});
    // With no fault injected, cancelling is the only thing that ends the run, and the result is
    // the context's cancellation error.
    bridge.ctx.cancel();
    const Status result = bridge.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), contextCanceled().text());
    bridge.expectWoundUp();
  }
}

// Unlike an outbound packet, a refused inbound packet is not dropped: the bridge returns Denied
// and writes nothing to the device.
TEST(IPBridge, RefusedInboundPacketEndsTheBridge) {
  const struct {
    const char* name;
    Packet packet;
  } cases[] = {
      {"foreign destination", PacketBuilder("198.51.100.7", "10.8.0.3").build()},
      {"foreign IPv6 destination", PacketBuilder("2001:db8::7", "fd00::3").build()},
      {"multicast from the gateway", PacketBuilder("198.51.100.7", "224.0.0.251").build()},
      {"broadcast from the gateway", PacketBuilder("198.51.100.7", "255.255.255.255").build()},
      {"fragment", PacketBuilder("198.51.100.7", "10.8.0.2").fragmentField(0x2000).build()},
      {"above the tunnel MTU", PacketBuilder("198.51.100.7", "10.8.0.2").size(1401).build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    bridge.start();
    // Nothing else is queued, so only this packet can end the run.
    bridge.tunnel.queue(c.packet);
    const Status result = bridge.result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().firstCode(), Code::Denied) << result.error().text();
    EXPECT_TRUE(bridge.device.written().empty());
    bridge.expectWoundUp();
  }
}

// Packets to multicast, broadcast or link-local destinations, or from unspecified or link-local
// sources, are dropped without ending the run; only the ordinary packet that follows them reaches
// the tunnel.
TEST(IPBridge, AdapterControlTrafficIsDroppedAndTheBridgeGoesOn) {
  Bridge bridge;
  bridge.start();
  for (const Packet& control : {
           PacketBuilder("10.8.0.2", "224.0.0.251").build(),  // mDNS
           PacketBuilder("fe80::1", "ff02::2").protocol(58).build(),
           PacketBuilder("fe80::1", "fe80::2").build(),
           PacketBuilder("0.0.0.0", "255.255.255.255").build(),
           PacketBuilder("10.8.0.2", "255.255.255.255").build(),
           PacketBuilder("169.254.3.4", "10.8.0.1").build(),
           // Dropped before it is checked: IGMP to a group.
           PacketBuilder("10.8.0.2", "224.0.0.22").protocol(2).build(),
       }) {
    bridge.device.pushRead(control);
  }
  const Packet good = PacketBuilder("10.8.0.2", "198.51.100.7").build();
  bridge.device.pushRead(good);
  ASSERT_TRUE(bridge.tunnel.awaitWritten(1));
  ASSERT_TRUE(bridge.device.awaitBlockedReader());
  EXPECT_EQ(bridge.tunnel.written(), std::vector<Packet>{good});
  bridge.ctx.cancel();
  EXPECT_FALSE(bridge.result());
  bridge.expectWoundUp();
}

// Each case plants one fault before start(), so the bridge meets it on its first operation on that
// end.
TEST(IPBridge, EndpointFailureEndsTheBridgeWithIt) {
  const Error failure(Code::Unavailable, "endpoint failed");
  enum class Fault { DeviceRead, DeviceWrite, TunnelRead, TunnelWrite, ShortWrite, LongRead };
  const struct {
    const char* name;
    Fault fault;
    Code code;  // of the result; None for a failure of the endpoint's own
  } cases[] = {
      {"device read", Fault::DeviceRead, Code::Unavailable},
      {"device write", Fault::DeviceWrite, Code::Unavailable},
      {"tunnel read", Fault::TunnelRead, Code::Unavailable},
      {"tunnel write", Fault::TunnelWrite, Code::Unavailable},
      {"short device write", Fault::ShortWrite, Code::None},
      {"device read beyond the buffer", Fault::LongRead, Code::Denied},
  };
  const Packet outbound = PacketBuilder("10.8.0.2", "198.51.100.7").build();
  const Packet inbound = PacketBuilder("198.51.100.7", "10.8.0.2").build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    switch (c.fault) {
      case Fault::DeviceRead:
        bridge.device.pushReadError(failure);
        break;
      case Fault::DeviceWrite:
        bridge.device.failWrites(failure);
        bridge.tunnel.queue(inbound);
        break;
      case Fault::TunnelRead:
        bridge.tunnel.failReads(failure);
        break;
      case Fault::TunnelWrite:
        bridge.tunnel.failWrites(failure);
        bridge.device.pushRead(outbound);
        break;
      case Fault::ShortWrite:
        // The device claims to have written one byte fewer than the packet, and the bridge turns
        // that into a "short write" error of its own.
        bridge.device.writeReports(inbound.size() - 1);
        bridge.tunnel.queue(inbound);
        break;
      case Fault::LongRead:
        // The device reports 9,002 bytes read into the 9,001-byte buffer, and the bridge ends with
        // Denied.
        bridge.watched.reportReadCount(9002);
        bridge.device.pushRead(outbound);
        break;
    }
    bridge.start();
    const Status result = bridge.result();
    ASSERT_FALSE(result);
    // Failures of the ends come back with their own text, while errors the bridge makes itself are
    // checked by code.
    if (c.code == Code::Unavailable) {
      EXPECT_EQ(result.error().text(), failure.text());
    } else {
      EXPECT_EQ(result.error().firstCode(), c.code) << result.error().text();
    }
    if (c.fault == Fault::ShortWrite) {
      EXPECT_NE(result.error().text().find("short write"), std::string::npos);
    }
    bridge.expectWoundUp();
  }
}

// Both readers are blocked before the cancel, so the cancellation interrupts reads in progress
// rather than a bridge that is only starting.
TEST(IPBridge, CancellationReturnsTheContextsErrorOnceBothTasksStopped) {
  Bridge bridge;
  bridge.start();
  bridge.device.pushRead(PacketBuilder("10.8.0.2", "198.51.100.7").build());
  ASSERT_TRUE(bridge.tunnel.awaitWritten(1));
  ASSERT_TRUE(bridge.device.awaitBlockedReader());
  ASSERT_TRUE(bridge.tunnel.awaitBlockedReader());
  const Error cause(Code::None, "the session ends");
  // The cause passed to cancel becomes the bridge's result, in place of a generic cancellation
  // error.
  bridge.ctx.cancel(cause);
  const Status result = bridge.result();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), cause.text());
  bridge.expectWoundUp();
}

// bridgeIP runs on the test thread with nothing to carry, so only the 20 ms deadline can end it.
TEST(IPBridge, DeadlineEndsTheBridgeWithIt) {
  CloseLog log;
  FakeTunnel tunnel(log);
  FakePacketDevice device;
  WatchedDevice watched(device, log);
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  const Status result = bridgeIP(ctx, &tunnel, &watched, kAdapter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), deadlineExceeded().text());
  EXPECT_EQ(log.names(), (std::vector<std::string>{"tunnel", "device"}));
}

// Each case must fail with its code before any packet moves, close both ends in order, and read
// nothing.
TEST(IPBridge, EndedContextOrBadArgumentsCloseBothWithoutReading) {
  const auto ip = [](std::string_view text) { return *net::IPAddress::parse(text); };
  const Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel(Error(Code::None, "already over"));
  // Fields default to a valid MTU, a live context and Code::Config, so each case states only what
  // it breaks; the accepted shape is one or two adapter addresses, at most one per family, none
  // link-local, IPv4-mapped or unspecified, with MTU 1279 and 9001 refused.
  const struct {
    const char* name;
    std::vector<net::IPAddress> addresses;
    std::size_t mtu = 1400;
    bool ended = false;
    Code code = Code::Config;
  } cases[] = {
      {"context ended", {kAdapter.begin(), kAdapter.end()}, 1400, true, Code::None},
      {"no address", {}},
      {"three addresses", {ip("10.8.0.2"), ip("fd00::2"), ip("10.8.0.3")}},
      {"two IPv4 addresses", {ip("10.8.0.2"), ip("10.8.0.3")}},
      {"two IPv6 addresses", {ip("fd00::2"), ip("fd00::3")}},
      {"link-local address", {ip("fe80::2")}},
      {"IPv4-mapped address", {ip("::ffff:10.8.0.2")}},
      {"unspecified address", {ip("0.0.0.0")}},
      {"tunnel MTU 1279", {ip("10.8.0.2")}, 1279},
      {"tunnel MTU 9001", {ip("10.8.0.2")}, 9001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseLog log;
    FakeTunnel tunnel(log, c.mtu);
    FakePacketDevice device;
    WatchedDevice watched(device, log);
    const Status result =
        bridgeIP(c.ended ? cancelled : Context::background(), &tunnel, &watched, c.addresses);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().firstCode(), c.code) << result.error().text();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"tunnel", "device"}));
    // No reads on either end shows that the context and the arguments are checked before either
    // reading loop starts.
    EXPECT_EQ(tunnel.reads() + watched.reads(), 0);
  }

  // A missing end: the other one is closed.
  CloseLog log;
  // The first call closes only the tunnel and the second only the device, so the shared log reads
  // tunnel then device; the call with both ends null closes nothing.
  FakeTunnel tunnel(log);
  FakePacketDevice device;
  WatchedDevice watched(device, log);
  EXPECT_EQ(bridgeIP(Context::background(), &tunnel, nullptr, kAdapter).error().firstCode(),
            Code::Config);
  EXPECT_EQ(bridgeIP(Context::background(), nullptr, &watched, kAdapter).error().firstCode(),
            Code::Config);
  EXPECT_EQ(bridgeIP(Context::background(), nullptr, nullptr, kAdapter).error().firstCode(),
            Code::Config);
  EXPECT_EQ(log.names(), (std::vector<std::string>{"tunnel", "device"}));
}

// A TCP peer on loopback that sends every framed packet back with its
// source and destination swapped, as a gateway answering the adapter would.
class AnsweringPeer {
 public:
  // Port 0 lets the system pick a free port, which address() then reports to the dialing test.
  AnsweringPeer() {
    auto listener = net::TcpListener::listen({net::IPAddress::v4({127, 0, 0, 1}), 0});
    EXPECT_TRUE(listener) << listener.error().text();
    listener_ = std::move(*listener);
    thread_ = std::jthread([this] { serve(); });
  }
  // Cancelling the context and closing the listener wake serve() whether it is accepting or
  // reading, so join() can return.
  ~AnsweringPeer() {
    ctx_.cancel();
    listener_->close();
    thread_.join();
  }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  [[nodiscard]] std::string address() const { return listener_->localAddress().text(); }

 private:
  // Serves a single connection: each frame is a 2-byte length followed by that many bytes, and it
  // is written back whole, prefix included.
  void serve() {
    auto accepted = listener_->accept(ctx_);
    if (!accepted) {
      return;
    }
    net::Stream& stream = **accepted;
    std::array<std::uint8_t, 2> length{};
    while (net::readFull(stream, ctx_, length)) {
      // The length is big-endian: bytes 0x05 and 0x78 give 0x0578 = 1400, so a 1400-byte packet
      // arrives as a 1402-byte frame.
      Packet frame(2 + ((std::size_t{length[0]} << 8U) | length[1]));
      std::ranges::copy(length, frame.begin());
      if (!net::readFull(stream, ctx_, std::span(frame).subspan(2))) {
        return;
      }
      // The 2-byte prefix shifts the IPv4 header by two, so source bytes 12–15 and destination
      // bytes 16–19 sit at frame offsets 14–17 and 18–21; a frame under 22 bytes cannot hold them.
      if (frame.size() >= 2 + 20) {  // IPv4 addresses; keepalives stay as they are
        // Swapping the two address words leaves the header checksum valid, because the
        // ones'-complement sum does not depend on word order.
        std::swap_ranges(frame.begin() + 14, frame.begin() + 18, frame.begin() + 18);
      }
      if (!stream.write(ctx_, std::span<const std::uint8_t>(frame))) {
        return;
      }
    }
  }

  Context ctx_ = Context::withCancel(Context::background());
  std::unique_ptr<net::TcpListener> listener_;
  std::jthread thread_;
};

// The packet must come back through the real tunnel with source and destination swapped, using
// only the IPv4 adapter address.
TEST(IPBridge, BridgesTheGatewaysIPTunnel) {
  AnsweringPeer peer;
  auto conn = net::dialTCP(Context::background(), peer.address());
  ASSERT_TRUE(conn) << conn.error().text();
  IPTunnel ipTunnel(std::move(*conn), 1400);
  GatewayPacketTunnel tunnel(ipTunnel);
  FakePacketDevice device;
  const Context ctx = Context::withCancel(Context::background());
  auto running = std::async(std::launch::async, [&] {
    return bridgeIP(ctx, &tunnel, &device, std::span(kAdapter).first(1));
  });

  // A 1400-byte packet at the tunnel's 1400 MTU must cross unrefused.
  device.pushRead(PacketBuilder("10.8.0.2", "198.51.100.7").size(1400).build());
  const bool answered = device.awaitWritten(1);
  // Cancel before any assertion, so the task stops even when no answer came; otherwise the
  // std::async future would block in its destructor.
  ctx.cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const Status result = running.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(device.written().front(), PacketBuilder("198.51.100.7", "10.8.0.2").size(1400).build());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), contextCanceled().text());
  // Winding up closes the real tunnel as well as the fake device.
  EXPECT_TRUE(ipTunnel.closed());
  EXPECT_EQ(device.closes(), 1);
}

}  // namespace
}  // namespace veraro
