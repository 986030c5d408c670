// Tunnel streams against an in-test gateway over loopback TLS.

#include "gateway/tunnel_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/time.hpp"
#include "fakes/fake_stream.hpp"
#include "gateway/gateway_session.hpp"
#include "ip/packets.hpp"
#include "service/session/ip_service.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using testbed::HttpServerReply;
using testbed::HttpServerRequest;

// A UDP packet 10.0.0.1 -> 10.0.0.2, told apart by `marker`.
Bytes udpPacket(std::uint8_t marker) {
  // A length of 28 covers an IPv4 header and a UDP header only; `marker` is what tells the packets
  // apart.
  return testbed::ipv4UdpPacket(28, {10, 0, 0, 1}, {10, 0, 0, 2}, marker);
}

std::string framed(const Bytes& packet) {
  // Each static_cast keeps only the low byte, giving a big-endian 16-bit length; 28 becomes the
  // characters 0 and 28.
  std::string out{static_cast<char>(packet.size() >> 8U), static_cast<char>(packet.size())};
  out.append(packet.begin(), packet.end());
  return out;
}

// Echoes whatever arrives until the client leaves.
void echo(net::Stream& stream, const Context& ctx) {
  std::array<std::uint8_t, 2048> buffer{};
  while (true) {
    auto n = stream.read(ctx, buffer);
    // The echo ends on a read error, on a zero-byte read, or when a write back fails.
    if (!n || *n == 0 || !stream.write(ctx, std::span<const std::uint8_t>(buffer.data(), *n))) {
      return;
    }
  }
}

class TunnelStreamTest : public ::testing::Test {
 protected:
  // Every test starts with a server, a session to it and a completed login; an ASSERT failing here
  // stops the test before its body runs.
  void SetUp() override {
    server_ = net::testing::startServer([this](const HttpServerRequest& r) { return serve(r); });
    ASSERT_TRUE(server_);
    Config config;
    config.endpoint = "https://" + server_->authority();
    config.account = "acct-1";
    ClientEnvironment env;
    env.trust = AccessTrust{};
    auto made = GatewaySession::createWithTLS(net::testing::clientConfig(), config, std::move(env));
    ASSERT_TRUE(made) << made.error().text();
    client_ = std::move(*made);
    auto signedIn = client_->login(Context::background(), "acct-1", SecretString("pw"));
    ASSERT_TRUE(signedIn) << signedIn.error().text();
  }

  // server_ can be null if startServer failed in SetUp.
  void TearDown() override {
    client_.reset();
    if (server_) {
      server_->stop();
    }
  }

  // Records every request under mu_ and then routes it by target or by method.
  HttpServerReply serve(const HttpServerRequest& r) {
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    if (r.target == "/v1/login") {
      // The token is 32 bytes of 0x5A, base64url-encoded; tests compare the Authorization header
      // against the same value. It expires ten minutes ahead.
      const std::string expires = formatRFC3339(
          Time::fromSystem(std::chrono::system_clock::now() + std::chrono::minutes(10)));
      return net::testing::text(R"({"token":")" + base64UrlEncode(Bytes(32, 0x5A)) +
                                R"(","expires":")" + expires + R"(","device_id":"device-7"})");
    }
    if (r.method == "CONNECT") {
      // Any status other than 200 is sent with an empty body; 200 hands the connection over to
      // echo.
      if (connectStatus_ != 200) {
        return net::testing::text("", connectStatus_);
      }
      HttpServerReply reply;
      reply.take_over = echo;
      return reply;
    }
    if (r.target == "/v1/ip") {
      // The hook runs while the gateway is still answering, letting a test change the session in
      // the middle of an opening.
      if (duringIP_) {
        duringIP_();
      }
      if (ipStatus_ != 101) {
        return net::testing::text("", ipStatus_);
      }
      HttpServerReply reply;
      reply.status = 101;
      reply.headers = {{"Upgrade", upgrade_}, {"Connection", connection_}};
      // `trailing_` is sent right after the 101 reply, so the client receives those bytes together
      // with the upgrade.
      reply.trailing = trailing_;
      reply.take_over = echo;
      return reply;
    }
    return net::testing::text("", 404);
  }

  // Copies the latest request to `target` into last_, so the pointer stays valid after the lock is
  // released; the next call overwrites it.
  const HttpServerRequest* lastTo(std::string_view target) {
    std::lock_guard lock(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (it->target == target) {
        last_ = *it;
        return &last_;
      }
    }
    return nullptr;
  }

  std::unique_ptr<testbed::HttpServer> server_;
  std::unique_ptr<GatewaySession> client_;
  std::mutex mu_;
  std::vector<HttpServerRequest> seen_;
  HttpServerRequest last_;
  // The defaults make /v1/ip answer with a valid upgrade; tests change them to provoke failures.
  unsigned ipStatus_ = 101;
  unsigned connectStatus_ = 200;
  std::string upgrade_ = "zel-ip/1";
  std::string connection_ = "Upgrade";
  std::string trailing_;
  std::function<void()> duringIP_;
};

TEST_F(TunnelStreamTest, IPStreamDeliversEarlyBytesFirstAndEchoesPackets) {
  trailing_ = framed(udpPacket(7));
  // A list with a differently cased UPGRADE token is still accepted in Connection, while an
  // Upgrade value in another case is refused in the failure cases.
  connection_ = "keep-alive, UPGRADE";
  auto tunnel = openIP(*client_, Context::background(), 1400);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  const HttpServerRequest* request = lastTo("/v1/ip");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(*request->header("Host"), server_->authority());
  EXPECT_EQ(*request->header("Authorization"), "Bearer " + base64UrlEncode(Bytes(32, 0x5A)));
  EXPECT_EQ(*request->header("Upgrade"), "zel-ip/1");
  // The open tunnel counts as one of the session's streams until it is closed.
  EXPECT_EQ(client_->snapshot().streams, 1u);

  auto early = (*tunnel)->readPacket();
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(*early, udpPacket(7));
  ASSERT_TRUE((*tunnel)->writePacket(udpPacket(9)));
  auto echoed = (*tunnel)->readPacket();  // keepalives echoed back are skipped
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, udpPacket(9));
  // The connection's remote address is the server's own authority.
  EXPECT_EQ((*tunnel)->conn().remoteAddress().text(), server_->authority());

  ASSERT_TRUE((*tunnel)->close());
  EXPECT_EQ(client_->snapshot().streams, 0u);
}

// The IP session's view of the gateway session: the IP stream and the far
// end of its connection, from which the session takes the gateway address.
TEST_F(TunnelStreamTest, SessionGatewayOpensIPStreamsThatKnowTheirFarEnd) {
  const std::unique_ptr<SessionGateway> gateway = sessionGatewayOf(*client_);
  EXPECT_EQ(gateway->endpoint(), client_->config().endpoint);
  auto tunnel = gateway->openIP(Context::background(), 1400);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ((*tunnel)->mtu(), 1400u);
  const auto far = (*tunnel)->farEnd();
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->text(), server_->authority());
  ASSERT_TRUE((*tunnel)->writePacket(udpPacket(3)));
  auto echoed = (*tunnel)->readPacket();
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(*echoed, udpPacket(3));
  ASSERT_TRUE((*tunnel)->close());
  EXPECT_EQ(client_->snapshot().streams, 0u);

  // MTU 1279 is refused with Config before any request is made.
  EXPECT_EQ(gateway->openIP(Context::background(), 1279).error().code(), Code::Config);
}

TEST_F(TunnelStreamTest, OpeningFailuresMapToTheirErrors) {
  struct Case {
    std::string name;
    std::size_t mtu;
    unsigned status;
    std::string upgrade;
    std::string connection;
    Code code;
  };
  // 1279 and 9001 lie just outside the MTUs accepted here (1280 and 9000). A 409 maps to
  // Unavailable on /v1/ip, whereas on CONNECT it maps to Denied.
  const std::vector<Case> cases = {
      {"MTU 1279", 1279, 101, "zel-ip/1", "Upgrade", Code::Config},
      {"MTU 9001", 9001, 101, "zel-ip/1", "Upgrade", Code::Config},
      {"upgrade in another case", 1280, 101, "ZEL-IP/1", "Upgrade", Code::Unavailable},
      {"connection without upgrade", 1280, 101, "zel-ip/1", "keep-alive", Code::Unavailable},
      {"402", 1280, 402, "", "", Code::Quota},
      {"403", 1280, 403, "", "", Code::Denied},
      {"404", 1280, 404, "", "", Code::NoRelease},
      {"409", 1280, 409, "", "", Code::Unavailable},
      {"429", 1280, 429, "", "", Code::Unavailable},
      {"500", 1280, 500, "", "", Code::Unavailable},
  };
  for (const auto& c : cases) {
    ipStatus_ = c.status;
    upgrade_ = c.upgrade;
    connection_ = c.connection;
    auto tunnel = openIP(*client_, Context::background(), c.mtu);
    ASSERT_FALSE(tunnel) << c.name;
    EXPECT_EQ(tunnel.error().code(), c.code) << c.name << ": " << tunnel.error().text();
  }
  // None of the failed openings leaves a stream registered.
  EXPECT_EQ(client_->snapshot().streams, 0u);
  ipStatus_ = 101;
  upgrade_ = "zel-ip/1";
  connection_ = "Upgrade";
  // With a valid reply restored, 9000 is accepted, so it is within range.
  EXPECT_TRUE(openIP(*client_, Context::background(), 9000));
}

TEST_F(TunnelStreamTest, ConnectStreamsCarryBytesAndMapTheirOwnStatuses) {
  // For CONNECT the request target is the authority itself, which is why lastTo looks it up by
  // that string.
  auto stream = dialConnect(*client_, Context::background(), "[fd00::5]:8443");
  ASSERT_TRUE(stream) << stream.error().text();
  const HttpServerRequest* request = lastTo("[fd00::5]:8443");
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->method, "CONNECT");
  EXPECT_EQ(*request->header("Host"), "[fd00::5]:8443");
  ASSERT_TRUE((*stream)->write(Context::background(), std::string_view("ping")));
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(net::readFull(**stream, Context::background(), got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");

  connectStatus_ = 409;
  auto refused = dialConnect(*client_, Context::background(), "example.test:443");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
}

TEST_F(TunnelStreamTest, MalformedConnectTargetsAreRefusedBeforeDialling) {
  // Covered here: a missing host, ports 0 and 65536, userinfo, spaces, paths, a plus sign, an
  // extra colon, CR and LF injection, percent, query and fragment characters, a backslash and a
  // 298-character host.
  std::vector<std::string> targets = {
      "host",           "host:0",         "host:65536", ":443",       "user@host:443",
      "host:44 3",      "host/x:443",     "host:+443",  "a:b:443",    "host:443\r\nX: y",
      "ho%st:443",      "host?:443",      "host#:443",  "ho\\st:443", std::string(298, 'a') + ":80",
      "host:443\nX: y", "host:443\rX: y",
  };
  // A NUL anywhere refuses the target too.
  targets.insert(targets.end(), {"ho\0st:443"s, "\0:443"s});
  // The count of accepted connections must not change, which shows each target was refused before
  // any dialling.
  const std::size_t before = server_->connectionsAccepted();
  for (const auto& target : targets) {
    auto stream = dialConnect(*client_, Context::background(), target);
    ASSERT_FALSE(stream) << target;
    EXPECT_EQ(stream.error().code(), Code::Denied) << target;
  }
  EXPECT_EQ(server_->connectionsAccepted(), before);
  // A 297-character host still passes, so 297 is the longest accepted in this test.
  EXPECT_TRUE(dialConnect(*client_, Context::background(), std::string(297, 'a') + ":80"));
}

TEST_F(TunnelStreamTest, UnauthorizedReplyEndsTheSessionAndItsOtherStreams) {
  auto first = dialConnect(*client_, Context::background(), "example.test:443");
  ASSERT_TRUE(first) << first.error().text();
  // A 401 while opening the IP stream maps to Auth and ends the whole session: the lease is
  // dropped, the stream count falls to 0 and the earlier CONNECT stream yields no more bytes.
  ipStatus_ = 401;
  auto tunnel = openIP(*client_, Context::background(), 1400);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().code(), Code::Auth);
  EXPECT_FALSE(client_->leaseForTest());
  EXPECT_EQ(client_->snapshot().streams, 0u);
  std::array<std::uint8_t, 1> byte{};
  EXPECT_FALSE((*first)->read(Context::background(), byte).value_or(0) > 0);
  // With the session ended, later openings fail with Auth too.
  auto afterwards = dialConnect(*client_, Context::background(), "example.test:443");
  ASSERT_FALSE(afterwards);
  EXPECT_EQ(afterwards.error().code(), Code::Auth);
}

TEST_F(TunnelStreamTest, PausedFlowsRefuseNewStreams) {
  // Pausing the current lease's generation makes new openings fail with Unavailable.
  client_->pauseFlowsForTest(client_->leaseForTest()->generation);
  auto stream = dialConnect(*client_, Context::background(), "example.test:443");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code(), Code::Unavailable);
}

TEST_F(TunnelStreamTest, AtMost128StreamsAreOpen) {
  std::vector<std::unique_ptr<net::Stream>> open;
  // Fills every place; the extra one is refused with Denied, and closing one stream frees a place
  // again.
  for (std::size_t i = 0; i < kMaxTunnelStreams; ++i) {
    auto stream = dialConnect(*client_, Context::background(), "example.test:443");
    ASSERT_TRUE(stream) << i << ": " << stream.error().text();
    open.push_back(std::move(*stream));
  }
  auto extra = dialConnect(*client_, Context::background(), "example.test:443");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().code(), Code::Denied);
  open.back()->close();
  open.pop_back();
  EXPECT_TRUE(dialConnect(*client_, Context::background(), "example.test:443"));
}

TEST_F(TunnelStreamTest, AGatewayURLWithoutAPortIsSentAsHostWithoutOne) {
  Config config;
  config.endpoint = "https://localhost";
  config.account = "acct-1";
  ClientEnvironment env;
  env.trust = AccessTrust{};
  auto made = GatewaySession::createWithTLS(net::testing::clientConfig(), config, std::move(env));
  ASSERT_TRUE(made) << made.error().text();
  GatewaySession& portless = **made;
  // Only the pin makes the server reachable without a port in the URL.
  ASSERT_TRUE(portless.pinGatewayPeer({*net::IPAddress::parse("127.0.0.1"), server_->port()}));
  ASSERT_TRUE(portless.login(Context::background(), "acct-1", SecretString("pw")));
  auto tunnel = openIP(portless, Context::background(), 1280);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  const HttpServerRequest* request = lastTo("/v1/ip");
  ASSERT_NE(request, nullptr);
  // With no port in the URL, the Host header carries none either.
  EXPECT_EQ(*request->header("Host"), "localhost");
}

// A change of session after the opening's own checks is caught when the
// stream registers: the connection is closed and the session reported as
// ended.
TEST_F(TunnelStreamTest, AStreamOpenedAcrossASessionChangeIsClosed) {
  // Flows paused while the gateway answers leave the leased session's
  // context running, so only the registration notices.
  duringIP_ = [this] { client_->pauseFlowsForTest(client_->leaseForTest()->generation); };
  auto tunnel = openIP(*client_, Context::background(), 1280);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().code(), Code::Auth) << tunnel.error().text();
  EXPECT_EQ(client_->snapshot().streams, 0u);

  // Changes between the lease and the registration; closing comes last.
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"signed in again",
       [this] {
         ASSERT_TRUE(client_->login(Context::background(), "acct-1", SecretString("pw")));
       }},
      {"flows paused", [this] { client_->pauseFlowsForTest(client_->leaseForTest()->generation); }},
      {"session ended", [this] { client_->invalidateForTest(0); }},
      {"closed", [this] { client_->close(); }},
  };
  for (const auto& c : cases) {
    // A fresh login for each case, so every lease belongs to a live session before the change is
    // applied.
    ASSERT_TRUE(client_->login(Context::background(), "acct-1", SecretString("pw"))) << c.name;
    auto lease = client_->leaseForTest();
    ASSERT_TRUE(lease) << c.name;
    c.change();
    auto conn = std::make_unique<testing::FakeStream>();
    const auto closed = conn->closedFlag();
    // Registering with the stale lease is refused with Auth; the connection is closed and no
    // stream is counted.
    auto stream = track(*client_, std::move(conn), *lease);
    ASSERT_FALSE(stream) << c.name;
    EXPECT_EQ(stream.error().code(), Code::Auth) << c.name << ": " << stream.error().text();
    EXPECT_TRUE(*closed) << c.name;
    EXPECT_EQ(client_->snapshot().streams, 0u) << c.name;
  }
}

TEST_F(TunnelStreamTest, KeepaliveTaskClosesTheTunnelWhenItsContextEnds) {
  const Context ctx = Context::withCancel(Context::background());
  // The keepalive task is tied to this context, so cancelling it ends the tunnel.
  auto tunnel = openIP(*client_, ctx, 1400);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  ctx.cancel();
  // Polls for up to two seconds of real time in 5 ms steps.
  const auto until = std::chrono::steady_clock::now() + 2s;
  // The tunnel reads as closed as soon as its closing starts; leaving the
  // client's stream set comes a moment later.
  while (!((*tunnel)->closed() && client_->snapshot().streams == 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE((*tunnel)->closed());
  EXPECT_EQ(client_->snapshot().streams, 0u);
}

}  // namespace
}  // namespace veraro
