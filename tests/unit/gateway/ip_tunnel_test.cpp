// Tearing an IP tunnel down while its keepalive task is closing it.

#include "gateway/ip_tunnel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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

TEST(IPTunnelTeardown, DestroyingWhileTheKeepaliveTaskClosesNeverHangs) {
  for (int round = 0; round < 100; ++round) {
    auto gate = std::make_shared<SlowClosingStream::Gate>();
    auto tunnel = std::make_unique<IPTunnel>(std::make_unique<SlowClosingStream>(gate), 1280);
    const Context ctx = Context::withCancel(Context::background());
    tunnel->startKeepalive(ctx);
    ctx.cancel();         // the keepalive task starts closing the tunnel ...
    gate->waitEntered();  // ... and is now inside the stream's close

    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    std::thread owner([tunnel = std::move(tunnel), destroyed = std::move(destroyed)]() mutable {
      tunnel.reset();
      destroyed.set_value();
    });
    // The owner gets a moment to reach the destructor's wait for the
    // keepalive task before the close ends; a fake clock cannot order that.
    std::this_thread::sleep_for(1ms);
    gate->release();
    if (done.wait_for(10s) != std::future_status::ready) {
      owner.detach();  // deadlocked for good; only failing is left
      FAIL() << "round " << round << ": the tunnel's destruction hangs";
    }
    owner.join();
  }
}

}  // namespace
}  // namespace veraro
