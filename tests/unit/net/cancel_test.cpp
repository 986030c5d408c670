// Every blocking step ends within 50 ms of its context's cancellation or
// deadline, and of the stream being closed from another thread. The margins
// below leave room for a busy machine.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

constexpr auto kStopAfter = 150ms;
constexpr long long kPromptMs = 50 + 150;

// A TCP peer that accepts connections and never says anything.
class SilentPeer {
 public:
  SilentPeer() {
    auto listener = TcpListener::listen({IPAddress::v4({127, 0, 0, 1}), 0});
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    thread_ = std::jthread([this] {
      while (auto accepted = listener_->accept(ctx_)) {
        held_.push_back(std::move(*accepted));
      }
    });
  }
  ~SilentPeer() {
    ctx_.cancel();
    thread_.join();
  }
  [[nodiscard]] std::string address() const { return listener_->localAddress().text(); }

 private:
  Context ctx_ = Context::withCancel(Context::background());
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<Stream>> held_;
  std::jthread thread_;
};

// Runs `step` and stops it after kStopAfter the way `how` says; returns the
// milliseconds from the stop to the step's return.
enum class How { Cancel, Deadline };
long long stopLatency(How how, const std::function<Status(const Context&)>& step) {
  const auto start = Clock::now();
  Context ctx = how == How::Cancel ? Context::withCancel(Context::background())
                                   : Context::withTimeout(Context::background(), kStopAfter);
  std::jthread canceller;
  if (how == How::Cancel) {
    canceller = std::jthread([ctx] {
      // Real time: the step must be blocked in the kernel when the stop comes.
      std::this_thread::sleep_for(kStopAfter);
      ctx.cancel();
    });
  }
  const Status result = step(ctx);
  const auto returned = Clock::now();
  EXPECT_FALSE(result);
  return millis(returned - (start + kStopAfter));
}

TEST(Cancellation, HandshakeAndReadStopPromptly) {
  SilentPeer silent;
  auto server = startServer([](const testbed::HttpServerRequest&) {
    testbed::HttpServerReply reply;
    reply.take_over = [](Stream&, const Context& ctx) { ctx.wait(); };  // a silent tunnel
    return reply;
  });
  ASSERT_TRUE(server);
  auto config = clientConfig();
  HttpTransport transport(transportSettings());

  const std::pair<std::string, std::function<Status(const Context&)>> steps[] = {
      {"TLS handshake",
       [&](const Context& ctx) -> Status {
         auto tcp = dialTCP(ctx, silent.address());
         if (!tcp) {
           ADD_FAILURE() << tcp.error().text();
           return {};
         }
         auto tls = tlsConnect(ctx, std::move(*tcp), *config, "localhost", 10s);
         return tls ? Status() : fail(tls.error());
       }},
      {"read on an open stream",
       [&](const Context& ctx) -> Status {
         auto opened = transport.openStream(
             Context::background(),
             {.method = "CONNECT", .authority = server->authority(), .target = "a:1"});
         if (!opened || !opened->stream) {
           ADD_FAILURE() << "no stream";
           return {};
         }
         std::array<std::uint8_t, 16> buffer{};
         auto n = opened->stream->read(ctx, buffer);
         return n ? Status() : fail(n.error());
       }},
  };
  for (const auto& [name, step] : steps) {
    for (const How how : {How::Cancel, How::Deadline}) {
      SCOPED_TRACE(name + (how == How::Cancel ? " / cancel" : " / deadline"));
      const long long latency = stopLatency(how, step);
      EXPECT_GE(latency, -5);  // not before it was asked to stop
      EXPECT_LT(latency, kPromptMs);
    }
  }
}

TEST(Cancellation, HandshakeTimeOutAndStreamDeadlines) {
  SilentPeer silent;
  auto config = clientConfig();
  auto tcp = dialTCP(Context::background(), silent.address());
  ASSERT_TRUE(tcp);
  const auto start = Clock::now();
  auto tls = tlsConnect(Context::background(), std::move(*tcp), *config, "localhost", 200ms);
  ASSERT_FALSE(tls);
  EXPECT_TRUE(isTimeout(tls.error())) << tls.error().text();
  EXPECT_LT(millis(Clock::now() - start), 200 + kPromptMs);

  // A read deadline set while the read waits ends it; so does close().
  auto plain = dialTCP(Context::background(), silent.address());
  ASSERT_TRUE(plain);
  Stream& stream = **plain;
  std::array<std::uint8_t, 8> buffer{};
  std::jthread shorten([&] {
    std::this_thread::sleep_for(kStopAfter);  // the read is blocked in the kernel by then
    stream.setReadDeadline(Clock::now());
  });
  auto timed_out = stream.read(Context::background(), buffer);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(isTimeout(timed_out.error()));
  shorten.join();

  stream.setReadDeadline(std::nullopt);
  Clock::time_point closed_at;
  std::jthread closer([&] {
    std::this_thread::sleep_for(kStopAfter);  // the read is blocked in the kernel by then
    closed_at = Clock::now();
    stream.close();
  });
  auto closed = stream.read(Context::background(), buffer);
  const auto returned = Clock::now();
  closer.join();
  ASSERT_FALSE(closed);
  EXPECT_LT(millis(returned - closed_at), kPromptMs);
  EXPECT_FALSE(stream.write(Context::background(), "x"));
}

}  // namespace
}  // namespace veraro::net::testing
