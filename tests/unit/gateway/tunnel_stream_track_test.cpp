// Registering opened streams with their session, against a fake session
// that lets a test order two openers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/fake_stream.hpp"
#include "gateway/tunnel_stream.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

// A session with one current generation and a set of streams, checked and
// registered in one step as the real session does. When told, two openers
// meet on their way in, so that both are inside the registration together.
class FakeHost final : public TunnelStreamHost {
 public:
  Result<Lease> lease() const override {
    std::scoped_lock lock(mu_);
    return Lease{SecretString("token"), "device-1", generation_, Context::background()};
  }
  [[nodiscard]] bool recovering() const override { return false; }
  void invalidate(std::uint64_t) override {}
  Result<std::uint64_t> trackStream(std::uint64_t generation,
                                    std::function<void()> close) override {
    std::unique_lock lock(mu_);
    meet(lock);
    if (generation != generation_) {
      return fail(Code::Auth, "another session");
    }
    if (streams_.size() >= kMaxTunnelStreams) {
      return fail(Code::Denied, "full");
    }
    streams_.emplace(++nextId_, std::move(close));
    return nextId_;
  }
  void untrackStream(std::uint64_t id) override {
    std::scoped_lock lock(mu_);
    streams_.erase(id);
  }
  [[nodiscard]] const std::string& gatewayEndpoint() const override { return endpoint_; }
  net::HttpTransport& transport() override { return transport_; }
  [[nodiscard]] const std::shared_ptr<const Clock>& clock() const override { return clock_; }

  void fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(trackStream(generation_, [] {}));
    }
  }
  void letTwoOpenersMeet() {
    std::scoped_lock lock(mu_);
    meeting_ = 2;
  }
  [[nodiscard]] std::size_t streams() const {
    std::scoped_lock lock(mu_);
    return streams_.size();
  }

 private:
  // The first caller waits for the second; bounded, so that a lone opener
  // does not wait for ever.
  void meet(std::unique_lock<std::mutex>& lock) {
    if (meeting_ == 0) {
      return;
    }
    --meeting_;
    changed_.notify_all();
    changed_.wait_for(lock, 2s, [this] { return meeting_ == 0; });
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int meeting_ = 0;
  std::uint64_t generation_ = 1;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::function<void()>> streams_;
  std::string endpoint_ = "https://gateway.test";
  net::HttpTransport transport_{net::HttpTransportSettings{}};
  std::shared_ptr<const Clock> clock_ = systemClock();
};

TEST(TrackTest, TwoOpenersRacingForTheLastPlaceGetOneOfThem) {
  FakeHost host;
  host.fill(kMaxTunnelStreams - 1);
  host.letTwoOpenersMeet();
  const TunnelStreamHost::Lease lease = *host.lease();
  auto a = std::make_unique<testing::FakeStream>();
  auto b = std::make_unique<testing::FakeStream>();
  const auto aClosed = a->closedFlag();
  const auto bClosed = b->closedFlag();
  Result<std::unique_ptr<net::Stream>> aResult = fail(Code::None, "not run");
  Result<std::unique_ptr<net::Stream>> bResult = fail(Code::None, "not run");
  {
    std::jthread first([&] { aResult = track(host, std::move(a), lease); });
    std::jthread second([&] { bResult = track(host, std::move(b), lease); });
  }
  ASSERT_NE(aResult.has_value(), bResult.has_value())
      << (aResult ? "" : aResult.error().text()) << " / "
      << (bResult ? "" : bResult.error().text());
  const auto& refused = aResult ? bResult : aResult;
  EXPECT_EQ(refused.error().code(), Code::Denied);
  EXPECT_TRUE(*(aResult ? bClosed : aClosed));
  EXPECT_FALSE(*(aResult ? aClosed : bClosed));
  EXPECT_EQ(host.streams(), kMaxTunnelStreams);
}

}  // namespace
}  // namespace veraro
