// The process gate's questions answered by the system: IP Helper's TCP table
// with owning processes and the process queries, for this process's own
// loopback connections.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "net/tcp.hpp"
#include "proxy/process_gate.hpp"
#include "support/wine.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

TEST(WindowsProcessOwners, FindThisProcessBehindItsOwnLoopbackConnections) {
  auto owners = systemProcessOwners();
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto listener = net::TcpListener::listen({*net::IPAddress::parse(ip), 0});
    ASSERT_TRUE(listener) << listener.error().text();
    const Context ctx = Context::withTimeout(Context::background(), 5s);
    auto client = net::dialTCP(ctx, (*listener)->localAddress().text());
    ASSERT_TRUE(client) << client.error().text();
    auto accepted = (*listener)->accept(ctx);
    ASSERT_TRUE(accepted) << accepted.error().text();
    const LocalConnection connection{(*listener)->localAddress(), (*accepted)->remoteAddress()};
    auto owner = owners->socketOwner(connection);
    // Wine lists some sockets (its IPv6 ones among them) with process 0,
    // which the gate never grants.
    if (testing::runningUnderWine() && (!owner || *owner == 0)) {
      GTEST_SKIP() << "Wine names no owning process for " << connection.remote.text();
    }
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, ::GetCurrentProcessId());
  }
}

TEST(WindowsProcessOwners, InspectTheRunningProcess) {
  auto owners = systemProcessOwners();
  auto self = owners->inspectProcess(::GetCurrentProcessId());
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_EQ(self->name, "veraro_unit_tests.exe");
  EXPECT_GT(self->created, 0U);
  EXPECT_EQ(owners->inspectProcess(::GetCurrentProcessId())->created, self->created);

  auto none = owners->inspectProcess(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), Code::Denied);
}

TEST(WindowsProcessOwners, AnEndedProcessIsNeverGranted) {
  // A child that ends at once: its handle keeps it inspectable, but it no
  // longer runs.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  wchar_t command[] = L"cmd.exe /c exit 3";
  if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    GTEST_SKIP() << "cannot start cmd.exe: " << ::GetLastError();
  }
  ::WaitForSingleObject(info.hProcess, 10000);
  auto ended = systemProcessOwners()->inspectProcess(info.dwProcessId);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code(), Code::Denied);
}

}  // namespace
}  // namespace veraro
