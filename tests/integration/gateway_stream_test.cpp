// IP and CONNECT tunnel streams of the real client through the testbed
// gateway: framing, keepalives, the stream limit, and how the end of a
// session closes them.

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "gateway/tunnel_stream.hpp"
#include "integration/gateway_fixture.hpp"

namespace veraro::integration {
namespace {

using Packet = std::vector<std::uint8_t>;

Packet udpPacket(std::string_view from, std::string_view to, std::string_view payload) {
  const std::string framed =
      testbed::framedUdpPacket(*net::IPAddress::parse(from), *net::IPAddress::parse(to), payload);
  // framedUdpPacket returns the packet behind a two-byte length prefix; dropping those bytes gives
  // the bare packet that writePacket and readPacket deal in.
  return Packet(framed.begin() + 2, framed.end());
}

std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The next frame's payload (nullopt when the stream ends first); keepalives
// are returned as empty frames.
std::optional<Packet> readFrame(net::Stream& stream) {
  // The 3 s deadline makes a silent stream fail the test instead of hanging it.
  stream.setReadDeadline(net::Clock::now() + 3s);
  std::array<std::uint8_t, 2> length{};
  if (!net::readFull(stream, Context::background(), length)) {
    return std::nullopt;
  }
  // The prefix is big-endian, so bytes 0x05 0x78 give 5 × 256 + 120 = 1400. A length of 0 gives an
  // empty payload, which is how a keepalive comes back.
  Packet payload((std::size_t{length[0]} << 8U) | length[1]);
  if (!net::readFull(stream, Context::background(), payload)) {
    return std::nullopt;
  }
  return payload;
}

// True when `stream` ends (or fails) within the read deadline.
bool ends(net::Stream& stream) {
  stream.setReadDeadline(net::Clock::now() + 3s);
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    auto n = stream.read(Context::background(), buffer);
    if (!n) {
      // A timeout means the stream was still open at the deadline; any other error counts as an
      // end.
      return !net::isTimeout(n.error());
    }
    // Zero bytes is an orderly end; any data read is thrown away and reading goes on.
    if (*n == 0) {
      return true;
    }
  }
}

class TestbedStreamTest : public TestbedGatewayTest {
 protected:
  void SetUp() override {
    TestbedGatewayTest::SetUp();
    client_ = passwordClient(kPasswordAccount);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
  }

  std::unique_ptr<GatewaySession> client_;
  // Declared after client_, so the echo server is destroyed before the client that dialled it.
  EchoServer echo_;
};

TEST_F(TestbedStreamTest, IPStreamsEchoPacketsAcrossKeepalives) {
  auto tunnel = openIP(*client_, Context::background(), 1400);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  // The gateway counts streams on its own threads, so the count is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 1; }));
  const Packet first = udpPacket("10.8.0.2", "10.8.0.1", "first");
  ASSERT_TRUE((*tunnel)->writePacket(first));
  EXPECT_EQ((*tunnel)->readPacket(), first);

  // The client's keepalive goes out (its task waits again once it has; the
  // session's expiry watcher is the other waiter); the gateway's (every
  // 200 ms of real time here) arrive meanwhile and are skipped.
  ASSERT_TRUE(clock_->awaitWaiters(2));
  clock_->advance(kTunnelKeepaliveEvery);
  // Seeing two waiters again after the advance shows the keepalive task has sent and re-armed,
  // rather than still being in flight.
  ASSERT_TRUE(clock_->awaitWaiters(2));
  ASSERT_FALSE((*tunnel)->closed());
  // 1372 payload bytes plus 20 bytes of IPv4 header and 8 of UDP header make exactly the 1400-byte
  // MTU, which the next line checks.
  const Packet second = udpPacket("10.8.0.2", "10.8.0.1", std::string(1372, 'x'));
  ASSERT_EQ(second.size(), 1400u);
  ASSERT_TRUE((*tunnel)->writePacket(second));
  EXPECT_EQ((*tunnel)->readPacket(), second);

  ASSERT_TRUE((*tunnel)->close());
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
}

TEST_F(TestbedStreamTest, TheGatewaySendsKeepalivesAndEndsStreamsOnBadFrames) {
  struct Case {
    const char* name;
    std::size_t size;
    bool echoed;
  };
  // 20 and 1400 bytes are the accepted bounds. One byte beyond either bound must end the stream
  // rather than be echoed.
  const Case cases[] = {
      {"20 bytes", 20, true},
      {"the MTU", 1400, true},
      {"19 bytes", 19, false},
      {"one above the MTU", 1401, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw =
        openTunnelStream(*client_, Context::background(), kIPStreamPath, TunnelStreamKind::IP);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(readFrame(**raw), Packet{});  // a keepalive comes first
    Packet frame{static_cast<std::uint8_t>(c.size >> 8U), static_cast<std::uint8_t>(c.size)};
    frame.resize(2 + c.size, 0x45);
    ASSERT_TRUE((*raw)->write(Context::background(), frame));
    if (c.echoed) {
      std::optional<Packet> back;
      // Gateway keepalives may arrive before the echo, so empty frames are skipped until a real
      // one comes.
      do {
        back = readFrame(**raw);
      } while (back && back->empty());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, Packet(frame.begin() + 2, frame.end()));
    } else {
      EXPECT_TRUE(ends(**raw));
    }
    (*raw)->close();
  }
}

TEST_F(TestbedStreamTest, ConnectStreamsCarryTcpBothWays) {
  auto stream = dialConnect(*client_, Context::background(), echo_.authority());
  ASSERT_TRUE(stream) << stream.error().text();
  ASSERT_TRUE((*stream)->write(Context::background(), std::string_view("ping")));
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(net::readFull(**stream, Context::background(), got));
  EXPECT_EQ(text(got), "ping");
  // Our end of the stream reaches the target, whose end comes back.
  ASSERT_TRUE((*stream)->closeWrite());
  EXPECT_TRUE(ends(**stream));

  auto closed = net::TcpListener::listen({net::IPAddress::v4({127, 0, 0, 1}), 0});
  ASSERT_TRUE(closed);
  const std::string nobody = (*closed)->localAddress().text();
  (*closed)->close();
  closed->reset();
  EXPECT_EQ(codeOf(dialConnect(*client_, Context::background(), nobody)), Code::Unavailable);
}

TEST_F(TestbedStreamTest, AtMost128StreamsAreOpen) {
  std::vector<std::unique_ptr<net::Stream>> open;
  for (std::size_t i = 0; i < kMaxTunnelStreams; ++i) {
    auto stream = dialConnect(*client_, Context::background(), echo_.authority());
    ASSERT_TRUE(stream) << i << ": " << stream.error().text();
    open.push_back(std::move(*stream));
  }
  // An IP stream is refused once kMaxTunnelStreams CONNECT streams are open, so the limit counts
  // both kinds together.
  EXPECT_EQ(codeOf(openIP(*client_, Context::background(), 1400)), Code::Denied);
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == kMaxTunnelStreams; }));
  open.front()->close();
  // Closing one stream frees a slot; the one-byte echo shows the new stream actually carries data.
  auto again = dialConnect(*client_, Context::background(), echo_.authority());
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE((*again)->write(Context::background(), std::string_view("x")));
  std::array<std::uint8_t, 1> got{};
  ASSERT_TRUE(net::readFull(**again, Context::background(), got));
}

// Each way a session ends closes every stream it opened: a 401 seen by the
// client, and a sign-out seen only by the gateway.
TEST_F(TestbedStreamTest, TheEndOfTheSessionClosesItsStreams) {
  for (const bool gateway_side : {false, true}) {
    SCOPED_TRACE(gateway_side ? "sign-out at the gateway" : "401 to the client");
    if (!client_->snapshot().valid) {
      ASSERT_TRUE(client_->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
    }
    auto tunnel = openIP(*client_, Context::background(), 1400);
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    auto connect = dialConnect(*client_, Context::background(), echo_.authority());
    ASSERT_TRUE(connect) << connect.error().text();
    ASSERT_TRUE(eventually([&] { return server_->openStreams() == 2; }));

    if (gateway_side) {
      const SecretString token = client_->leaseForTest()->token;
      // The sign-out is sent as a raw request, so only the gateway learns of it while the client
      // still believes its session is valid.
      auto reply = client_->requestForTest(Context::background(), "POST", "/v1/logout", &token, {},
                                           kSessionReplyLimit);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200u);
    } else {
      misbehave("config-401");
      EXPECT_EQ(
          codeOf(client_->refreshSession(Context::background(), SessionUpkeep::Maintain, "ip")),
          Code::Auth);
      server_->setMisbehaviour({});
      // After the 401 the client has already dropped its own count of open streams to zero.
      EXPECT_EQ(client_->snapshot().streams, 0u);
    }
    EXPECT_FALSE((*tunnel)->readPacket());
    EXPECT_TRUE((*tunnel)->closed());
    EXPECT_TRUE(ends(**connect));
    EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
    // Invalidating locally makes the check at the top of the loop sign in afresh on the next pass,
    // even after the gateway-side sign-out.
    client_->invalidateForTest(0);
  }
}

TEST_F(TestbedStreamTest, EarlyBytesComeFirstAndKeepaliveOnlyStreamsStayOpen) {
  misbehave("early-bytes");
  auto early = openIP(*client_, Context::background(), 1400);
  ASSERT_TRUE(early) << early.error().text();
  // With this fault, the gateway sends a packet as soon as the stream opens, and it must be the
  // first thing read.
  EXPECT_EQ((*early)->readPacket(), udpPacket("192.0.2.1", "10.8.0.2", "early"));

  misbehave("keepalive-only");
  auto quiet = openIP(*client_, Context::background(), 1400);
  ASSERT_TRUE(quiet) << quiet.error().text();
  ASSERT_TRUE((*quiet)->writePacket(udpPacket("10.8.0.2", "10.8.0.1", "lost")));
  // readPacket blocks, so it runs on another thread. The 1 s timeout shows no packet arrives while
  // only keepalives flow, and closing the stream then lets the read return empty.
  auto read = std::async(std::launch::async, [&] { return (*quiet)->readPacket(); });
  EXPECT_EQ(read.wait_for(1s), std::future_status::timeout);
  EXPECT_FALSE((*quiet)->closed());
  ASSERT_TRUE((*quiet)->close());
  EXPECT_FALSE(read.get());
}

}  // namespace
}  // namespace veraro::integration
