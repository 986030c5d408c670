// Connecting to a listener whose accept queue is full: Linux drops the
// handshake's first packet, so the connect hangs until it is stopped.

#include <gtest/gtest.h>

#include <thread>

#include "net/tcp.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

class FullListener {
 public:
  FullListener() {
    auto listener = TcpListener::listen({IPAddress::v4({127, 0, 0, 1}), 0}, 0);
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    // Fill the queue: these connections complete but are never accepted.
    for (int i = 0; i < 4; ++i) {
      auto filler = dialTCP(Context::withTimeout(Context::background(), 100ms), address());
      if (filler) {
        fillers_.push_back(std::move(*filler));
      }
    }
  }
  [[nodiscard]] std::string address() const { return listener_->localAddress().text(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::vector<std::unique_ptr<Stream>> fillers_;
};

TEST(Cancellation, ConnectStopsOnCancelDeadlineAndConnectTimeout) {
  FullListener full;
  {
    const Context ctx = Context::withCancel(Context::background());
    Clock::time_point cancelled_at;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(150ms);  // real time: the connect waits in the kernel
      cancelled_at = Clock::now();
      ctx.cancel();
    });
    auto stream = dialTCP(ctx, full.address());
    const auto returned = Clock::now();
    canceller.join();
    ASSERT_FALSE(stream);
    EXPECT_LT(millis(returned - cancelled_at), 50 + 150);
  }
  {
    const auto start = Clock::now();
    auto stream = dialTCP(Context::withTimeout(Context::background(), 150ms), full.address());
    ASSERT_FALSE(stream);
    EXPECT_LT(millis(Clock::now() - start), 150 + 50 + 150);
  }
  {
    const auto start = Clock::now();
    auto stream = dialTCP(Context::background(), full.address(), {.connect_timeout = 200ms});
    ASSERT_FALSE(stream);
    EXPECT_TRUE(isTimeout(stream.error())) << stream.error().text();
    EXPECT_GE(millis(Clock::now() - start), 190);
    EXPECT_LT(millis(Clock::now() - start), 200 + 50 + 150);
  }
}

}  // namespace
}  // namespace veraro::net::testing
