#include "desktop/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.hpp"
#include "support/network_namespace.hpp"

namespace veraro::desktop {
namespace {

// In a network namespace of the test's own, so that a client running on
// this machine never sees the test's socket, nor the test the client's.
TEST(SingleInstance, FirstOwnsSecondActivatesAndExitIsDelivered) {
  veraro::testing::ThreadNetworkNamespace ns;
  if (!ns.entered()) {
    GTEST_SKIP() << "needs a network namespace of its own (root)";
  }
  auto first = acquireInstance(kInstanceName);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  auto second = acquireInstance(kInstanceName);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second owner";

  std::atomic<int> activations{0};
  std::atomic<int> exits{0};
  (*first)->listen([&](InstanceMessage m) {
    (m == InstanceMessage::Activate ? activations : exits).fetch_add(1);
  });
  ASSERT_TRUE(activateExistingInstance());
  ASSERT_TRUE(postInstanceMessage(InstanceMessage::Exit));
  EXPECT_TRUE(
      veraro::testing::eventually([&] { return activations.load() == 1 && exits.load() == 1; }));

  first->reset();
  EXPECT_FALSE(activateExistingInstance()) << "nobody listens once the owner ends";
  auto again = acquireInstance(kInstanceName);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace veraro::desktop
