/*
 * Tests the prepare_socket hook of DialSettings against a local listener. A successful dial must
 * call the hook once with a valid native handle. A hook that returns an error must make the whole
 * dial fail, with that error's code among the causes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/tcp.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

TEST(Dial, EverySocketIsPreparedBeforeItConnects) {
  auto listener = TcpListener::listen({IPAddress::v4({127, 0, 0, 1}), 0});
  ASSERT_TRUE(listener);
  const std::string address = (*listener)->localAddress().text();

  std::vector<std::intptr_t> prepared;
  DialSettings settings;
  settings.prepare_socket = [&](std::intptr_t native) -> Status {
    prepared.push_back(native);
    return {};
  };
  auto stream = dialTCP(Context::background(), address, settings);
  ASSERT_TRUE(stream) << stream.error().text();
  // A single literal address means a single socket, so exactly one call. The handle passed must
  // not be -1.
  ASSERT_EQ(prepared.size(), 1U);
  EXPECT_NE(prepared[0], -1);

  // A refusal abandons the connection with the hook's error among the causes.
  settings.prepare_socket = [](std::intptr_t) -> Status { return fail(Code::Denied, "no mark"); };
  auto refused = dialTCP(Context::background(), address, settings);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Code::Denied)) << refused.error().text();
}

}  // namespace
}  // namespace veraro::net::testing
