#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "http/server.hpp"
#include "net/http.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

// Reads until the end of the stream; returns what came, or the error.
Result<std::string> readToEnd(Stream& stream, const Context& ctx) {
  std::string received;
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    auto n = stream.read(ctx, buffer);
    if (!n) {
      return fail(n.error());
    }
    if (*n == 0) {
      return received;
    }
    received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(HttpServer, IdleConnectionsAreClosedAtTheDeadlineWhileOthersAreServed) {
  constexpr auto kIdle = 300ms;
  testbed::HttpServerOptions options;
  options.tls = serverSettings();
  options.idle_timeout = kIdle;
  options.handler = [](const testbed::HttpServerRequest& request) {
    if (request.method != "CONNECT") {
      return text("ok");
    }
    testbed::HttpServerReply reply;
    reply.take_over = [](Stream& stream, const Context& ctx) {
      std::array<std::uint8_t, 64> buffer{};
      for (;;) {
        auto n = stream.read(ctx, buffer);
        if (!n || *n == 0 || !stream.write(ctx, std::span(buffer.data(), *n))) {
          return;
        }
      }
    };
    return reply;
  };
  auto server = testbed::HttpServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error().text();

  // A tunnel that stays silent past the deadline must survive it.
  HttpTransport tunnels(transportSettings());
  auto tunnel = tunnels.openStream(Context::background(),
                                   makeRequest("CONNECT", (*server)->authority(), "echo:7"));
  ASSERT_TRUE(tunnel && tunnel->stream);

  // A client that finishes the handshake and then says nothing.
  const Context ctx = Context::withTimeout(Context::background(), 5s);
  auto transport = dialTCP(ctx, (*server)->authority());
  ASSERT_TRUE(transport) << transport.error().text();
  auto config = clientConfig();
  ASSERT_TRUE(config);
  const auto started = std::chrono::steady_clock::now();
  auto idle = tlsConnect(ctx, std::move(*transport), *config, "localhost");
  ASSERT_TRUE(idle) << idle.error().text();

  // Others are served meanwhile.
  HttpTransport others(transportSettings());
  auto reply = others.roundTrip(Context::background(), get(**server), 1024);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body.view(), "ok");

  auto ended = readToEnd(**idle, ctx);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ended) << "the idle client was not dropped: " << ended.error().text();
  EXPECT_EQ(*ended, "");
  EXPECT_GE(waited, kIdle - 50ms) << millis(waited);
  EXPECT_LT(waited, 3s) << millis(waited);

  Stream& echo = *tunnel->stream;
  ASSERT_TRUE(echo.write(ctx, "ping"));
  std::array<std::uint8_t, 4> back{};
  ASSERT_TRUE(readFull(echo, ctx, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
}

// Records how long each wait was for and lets it pass at once, until
// `limit` waits were seen; later waits hold until their context ends.
class RecordingClock final : public veraro::Clock {
 public:
  explicit RecordingClock(std::size_t limit) : limit_(limit) {}

  [[nodiscard]] TimePoint now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }

  // The server makes no timeouts on its clock.
  [[nodiscard]] Context withTimeout(const Context& parent, Duration timeout) const override {
    return Context::withTimeout(
        parent, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  bool waitUntil(const Context& ctx, TimePoint until) const override {
    {
      std::scoped_lock lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - now_));
      now_ = std::max(now_, until);
      changed_.notify_all();
      if (waits_.size() < limit_) {
        return true;
      }
    }
    ctx.wait();
    return false;
  }

  // Waits (in real time, at most 5 s) until `count` waits were seen.
  std::vector<std::chrono::milliseconds> awaitWaits(std::size_t count) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return waits_.size() >= count; });
    return waits_;
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable TimePoint now_{};
  mutable std::vector<std::chrono::milliseconds> waits_;
};

TEST(HttpServer, FailingAcceptsBackOffAndASuccessStartsOver) {
  using std::chrono::milliseconds;
  constexpr std::size_t kFailuresFirst = 3;
  // Three failures, the success, then failures until the pause stops growing.
  const std::vector<milliseconds> expected = {10ms, 20ms,  40ms,  10ms,  20ms,   40ms,
                                              80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
  auto clock = std::make_shared<RecordingClock>(expected.size());
  std::atomic<std::size_t> attempts = 0;

  testbed::HttpServerOptions options;
  options.tls = serverSettings();
  options.handler = [](const testbed::HttpServerRequest&) { return text("ok"); };
  options.clock = clock;
  // Every accept fails except the one after the first failures.
  options.accept_fault = [&]() -> Status {
    if (++attempts == kFailuresFirst + 1) {
      return {};
    }
    return fail(Error::plain("accept: too many open files"));
  };
  auto server = testbed::HttpServer::start(std::move(options));
  ASSERT_TRUE(server) << server.error().text();

  EXPECT_EQ(clock->awaitWaits(kFailuresFirst).size(), kFailuresFirst);
  // The accept the fault lets through takes a real connection.
  auto client = dialTCP(Context::background(), (*server)->authority());
  ASSERT_TRUE(client) << client.error().text();

  EXPECT_EQ(clock->awaitWaits(expected.size()), expected);
  EXPECT_EQ(attempts.load(), expected.size() + 1);
  EXPECT_EQ((*server)->connectionsAccepted(), 1u);
  (*server)->stop();  // ends the held wait
}

}  // namespace
}  // namespace veraro::net::testing
