// A stream deadline changed while a call waits: an earlier one ends the call
// at once, a later one lets it wait on until the new deadline passes.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "net/tcp.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

TEST(StreamDeadlines, ChangingTheDeadlineOfAWaitingRead) {
  auto listener = TcpListener::listen({IPAddress::v4({127, 0, 0, 1}), 0});
  ASSERT_TRUE(listener);
  struct Case {
    const char* name;
    std::chrono::milliseconds first;   // the deadline the read starts with
    std::chrono::milliseconds second;  // set 100 ms into the read
    std::chrono::milliseconds ends;    // when the read should end
  };
  const Case cases[] = {
      {"moved later", 200ms, 500ms, 600ms},
      {"moved earlier", 10s, 100ms, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialled = dialTCP(Context::background(), (*listener)->localAddress().text());
    ASSERT_TRUE(dialled);
    auto accepted = (*listener)->accept(Context::background());  // stays silent
    ASSERT_TRUE(accepted);
    Stream& stream = **dialled;
    const auto start = Clock::now();
    stream.setReadDeadline(start + c.first);
    std::jthread change([&] {
      std::this_thread::sleep_for(100ms);  // real time: the read waits in the kernel
      stream.setReadDeadline(Clock::now() + c.second);
    });
    std::array<std::uint8_t, 8> buffer{};
    auto read = stream.read(Context::background(), buffer);
    const auto took = millis(Clock::now() - start);
    ASSERT_FALSE(read);
    EXPECT_TRUE(isTimeout(read.error())) << read.error().text();
    EXPECT_GE(took, c.ends.count() - 5);
    EXPECT_LT(took, c.ends.count() + 200);  // room for a busy machine
  }
}

}  // namespace
}  // namespace veraro::net::testing
