// The control pipe itself: creation of the one instance, a framed exchange
// over overlapped I/O, cancellation, and the client's refusal of a server
// that is not the installed service.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "control/accounts.hpp"
#include "control/service_protocol.hpp"
#include "control/windows/control_pipe.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ownSID() {
  auto sid = processSID(::GetCurrentProcessId());
  EXPECT_TRUE(sid) << sid.error().text();
  return sid ? *sid : std::string("S-1-5-32-545");
}

ServiceRequest statusRequest() {
  ServiceRequest out;
  out.operation = "status";
  return out;
}

TEST(ControlPipeWindows, OnlyTheFirstInstanceIsCreated) {
  auto first = windows_control::createControlPipe(ownSID());
  ASSERT_TRUE(first) << first.error().text();
  auto second = windows_control::createControlPipe(ownSID());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysDomain(), SysDomain::Windows);

  // A bad owner SID never yields a pipe.
  auto bad = windows_control::createControlPipe("not a SID");
  ASSERT_FALSE(bad);
}

TEST(ControlPipeWindows, CarriesOneFramedExchange) {
  auto listener = windows_control::createControlPipe(ownSID());
  ASSERT_TRUE(listener) << listener.error().text();
  auto transport = makeSystemControlTransport();
  const Context ctx = Context::withTimeout(Context::background(), 10s);

  std::optional<ServiceRequest> received;
  std::size_t after_reply = 99;
  std::jthread server([&] {
    auto connection = (*listener)->accept(ctx);
    ASSERT_TRUE(connection) << connection.error().text();
    ServiceRequest request;
    ASSERT_TRUE(readServiceFrame(ctx, **connection, request));
    received = request;
    // The caller is identified by impersonation: it is this very process.
    auto caller = (**connection).callerIdentity();
    ASSERT_TRUE(caller) << caller.error().text();
    EXPECT_EQ(caller->sid, ownSID());
    ServiceReply reply;
    reply.state = "idle";
    reply.attempts = 7;
    ASSERT_TRUE(writeServiceFrame(ctx, **connection, reply));
    std::uint8_t byte = 0;
    auto count = (**connection).read(ctx, std::span<std::uint8_t>(&byte, 1));
    ASSERT_TRUE(count) << count.error().text();
    after_reply = *count;
  });

  std::unique_ptr<ControlClientConnection> client;
  for (auto until = Clock::now() + 5s; !client && Clock::now() < until;) {
    auto opened = transport->connect(ctx);
    ASSERT_TRUE(opened) << opened.error().text();
    client = std::move(*opened);
  }
  ASSERT_TRUE(client);
  ASSERT_TRUE(writeServiceFrame(ctx, *client, statusRequest()));
  ServiceReply reply;
  ASSERT_TRUE(readServiceFrame(ctx, *client, reply));
  client.reset();  // the server's last read sees end of input
  server.join();

  EXPECT_EQ(reply.state, "idle");
  EXPECT_EQ(reply.attempts, 7u);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, statusRequest());
  EXPECT_EQ(after_reply, 0u);
}

TEST(ControlPipeWindows, PendingReadEndsWithItsContext) {
  auto listener = windows_control::createControlPipe(ownSID());
  ASSERT_TRUE(listener) << listener.error().text();
  auto transport = makeSystemControlTransport();
  std::jthread client([&] {
    auto opened = transport->connect(Context::background());
    ASSERT_TRUE(opened && *opened);
    // Connected, but sends nothing; real time, as the server's read waits in the kernel.
    std::this_thread::sleep_for(1s);
  });
  auto connection = (*listener)->accept(Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(connection) << connection.error().text();

  const Context ctx = Context::withTimeout(Context::background(), 200ms);
  const auto started = Clock::now();
  std::uint8_t byte = 0;
  auto count = (**connection).read(ctx, std::span<std::uint8_t>(&byte, 1));
  const auto waited = Clock::now() - started;
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().detail(), deadlineExceeded().detail());
  EXPECT_LT(waited, 600ms);
}

// A client that leaves before the server takes its connection must not end
// the serving (the client that refuses a server does just that): the server
// gets a connection that ends at once, then the next client.
TEST(ControlPipeWindows, AClientGoneBeforeTheAcceptEndsAtOnce) {
  auto listener = windows_control::createControlPipe(ownSID());
  ASSERT_TRUE(listener) << listener.error().text();
  auto transport = makeSystemControlTransport();
  const Context ctx = Context::withTimeout(Context::background(), 10s);
  {
    auto gone = transport->connect(ctx);
    ASSERT_TRUE(gone && *gone);
  }
  auto connection = (*listener)->accept(ctx);
  ASSERT_TRUE(connection) << connection.error().text();
  std::uint8_t byte = 0;
  auto count = (**connection).read(ctx, std::span<std::uint8_t>(&byte, 1));
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 0u);
  connection->reset();

  // The instance listens again once accept runs.
  const std::uint8_t sent = 7;
  std::jthread client([&] {
    std::unique_ptr<ControlClientConnection> next;
    for (auto until = Clock::now() + 5s; !next && Clock::now() < until;) {
      auto opened = transport->connect(ctx);
      ASSERT_TRUE(opened) << opened.error().text();
      next = std::move(*opened);
    }
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->write(ctx, std::span<const std::uint8_t>(&sent, 1)));
  });
  connection = (*listener)->accept(ctx);
  ASSERT_TRUE(connection) << connection.error().text();
  count = (**connection).read(ctx, std::span<std::uint8_t>(&byte, 1));
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(byte, sent);
}

TEST(ControlPipeWindows, ClientRefusesAServerThatIsNotTheInstalledService) {
  EXPECT_FALSE(installedServicePID(0));
  EXPECT_FALSE(installedServicePID(::GetCurrentProcessId()));

  auto listener = windows_control::createControlPipe(ownSID());
  ASSERT_TRUE(listener) << listener.error().text();
  const Context ctx = Context::withTimeout(Context::background(), 10s);
  std::string seen = "none";
  std::jthread server([&] {
    auto connection = (*listener)->accept(ctx);
    ASSERT_TRUE(connection) << connection.error().text();
    std::uint8_t buffer[16];
    auto count = (**connection).read(ctx, buffer);
    seen = count ? std::to_string(*count) : count.error().text();
  });
  auto transport = makeSystemControlTransport();
  auto reply = callVPNService(ctx, statusRequest(), *transport);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Denied) << reply.error().text();
  server.join();
  EXPECT_EQ(seen, "0");  // closed without a byte of the request
}

}  // namespace
}  // namespace veraro
