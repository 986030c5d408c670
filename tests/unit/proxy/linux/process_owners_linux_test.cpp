// The process gate's questions answered from /proc for real: sockets of this
// process and of children, a socket two processes hold, and a process ID
// given to a new process after the granted one ended.

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/linux/unique_fd.hpp"
#include "net/tcp.hpp"
#include "proxy/linux/proc_tcp.hpp"
#include "proxy/process_gate.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose accepted connections the test inspects as the
// proxy would.
class Listener {
 public:
  explicit Listener(std::string_view ip) {
    auto made = net::TcpListener::listen({*net::IPAddress::parse(ip), 0});
    EXPECT_TRUE(made);
    listener_ = std::move(*made);
  }
  [[nodiscard]] net::SocketAddress address() const { return listener_->localAddress(); }
  // The next connection as the proxy sees it; the stream stays open.
  LocalConnection accept() {
    const Context ctx = Context::withTimeout(Context::background(), 5s);
    auto stream = listener_->accept(ctx);
    EXPECT_TRUE(stream);
    if (!stream) {
      return {};
    }
    streams_.push_back(std::move(*stream));
    return {address(), streams_.back()->remoteAddress()};
  }

 private:
  std::unique_ptr<net::TcpListener> listener_;
  std::vector<std::unique_ptr<net::Stream>> streams_;
};

// A blocking client socket of this process connected to `to` (an IPv6
// socket when `v6_socket`, so that an IPv4 address goes IPv4-mapped).
UniqueFd connectTo(const net::SocketAddress& to, bool v6_socket = false) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (to.ip.isV4() && !v6_socket) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(to.port);
    std::memcpy(&in->sin_addr, to.ip.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(to.port);
    if (to.ip.isV4()) {
      in6->sin6_addr.s6_addr[10] = 0xFF;
      in6->sin6_addr.s6_addr[11] = 0xFF;
      std::memcpy(&in6->sin6_addr.s6_addr[12], to.ip.bytes.data(), 4);
    } else {
      std::memcpy(&in6->sin6_addr, to.ip.bytes.data(), 16);
    }
    length = sizeof(sockaddr_in6);
  }
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length), 0)
      << std::strerror(errno);
  return fd;
}

TEST(LinuxProcessOwners, FindThisProcessBehindItsOwnSockets) {
  auto owners = systemProcessOwners();
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Case {
    const char* listen;
    bool v6_socket;
  };
  for (const Case c : {Case{"127.0.0.1", false}, Case{"::1", false}, Case{"127.0.0.1", true}}) {
    SCOPED_TRACE(std::string(c.listen) + (c.v6_socket ? " from an IPv6 socket" : ""));
    Listener listener(c.listen);
    const UniqueFd client = connectTo(listener.address(), c.v6_socket);
    const LocalConnection connection = listener.accept();
    EXPECT_EQ(owners->socketOwner(connection), self);
  }

  auto grant = owners->inspectProcess(self);
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(grant->name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
  // A FILETIME after 2020 and the same on every look.
  EXPECT_GT(grant->created, 132223104000000000ULL);
  EXPECT_EQ(owners->inspectProcess(self)->created, grant->created);

  EXPECT_FALSE(owners->inspectProcess(0));
}

TEST(LinuxProcessOwners, ASocketHeldByTwoProcessesHasNoOwner) {
  auto owners = systemProcessOwners();
  Listener listener("127.0.0.1");
  UniqueFd client = connectTo(listener.address());
  const LocalConnection connection = listener.accept();

  // A child inherits the socket before anyone asked who owns it. (Once an
  // owner is known, it stays the owner while it holds the socket, as the
  // process that made a socket does on Windows.)
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
      ::pause();
    }
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    bool reaped = false;
    ~Reap() {
      if (!reaped) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  auto shared = owners->socketOwner(connection);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().code(), Code::Denied);

  // Ended, the child is a zombie until reaped: no longer a running process.
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(owners->inspectProcess(static_cast<std::uint32_t>(child)));
  ::waitpid(child, nullptr, 0);
  reap.reaped = true;
  EXPECT_FALSE(owners->inspectProcess(static_cast<std::uint32_t>(child)));
  EXPECT_EQ(owners->socketOwner(connection), static_cast<std::uint32_t>(::getpid()));

  client.reset();  // no socket of the client's any more
  EXPECT_FALSE(owners->socketOwner(connection));
}

// A child that connects to `to` and waits to be killed; made with clone3 so
// that it can take the process ID `wanted` (0: any).
pid_t connectingChild(const net::SocketAddress& to, pid_t wanted) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(to.port);
  std::memcpy(&address.sin_addr, to.ip.bytes.data(), 4);
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (wanted != 0) {
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
  }
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(1);
    }
    for (;;) {
      ::pause();
    }
  }
  return static_cast<pid_t>(pid);
}

std::uint64_t bootTicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * hz +
         static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000ULL;
}

TEST(LinuxProcessOwners, AGrantEndsWithItsProcessEvenWhenTheIDComesBack) {
  ProcessGate gate;
  Listener listener("127.0.0.1");
  const pid_t first = connectingChild(listener.address(), 0);
  ASSERT_GT(first, 0);
  const std::uint64_t first_started = bootTicksNow();  // or a little later
  const LocalConnection first_connection = listener.accept();
  auto grant = gate.allow(static_cast<std::uint32_t>(first));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_TRUE(gate.authorize(first_connection));

  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_FALSE(gate.authorize(first_connection));

  // Start times count clock ticks: let one pass after the first child's, as
  // it always has when the system hands out a used ID by itself.
  while (bootTicksNow() < first_started + 2) {
    std::this_thread::yield();
  }

  const pid_t second = connectingChild(listener.address(), first);
  if (second < 0) {
    GTEST_SKIP() << "cannot choose a process id (clone3 set_tid): " << std::strerror(errno);
  }
  ASSERT_EQ(second, first);
  const LocalConnection second_connection = listener.accept();
  auto now = systemProcessOwners()->inspectProcess(static_cast<std::uint32_t>(second));
  ASSERT_TRUE(now);
  EXPECT_NE(now->created, grant->created);
  EXPECT_EQ(systemProcessOwners()->socketOwner(second_connection),
            static_cast<std::uint32_t>(second));
  EXPECT_FALSE(gate.authorize(second_connection));

  // Allowed again, the new process is let through.
  ASSERT_TRUE(gate.allow(static_cast<std::uint32_t>(second)));
  EXPECT_TRUE(gate.authorize(second_connection));
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
}

TEST(ProcTcpTable, ReadsTheKernelsLayout) {
  // 127.0.0.1:50000 -> 127.0.0.1:8080 established (inode 4242), the
  // proxy's side, and a TIME-WAIT socket with the client's ends.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
      "1111 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0100007F:C350 0100007F:1F90 06 00000000:00000000 00:00000000 00000000     0        0 "
      "0 3 0000000000000000\n"
      "   2: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 20 4 30 10 -1\n";
  const auto loopback = net::IPAddress::v4({127, 0, 0, 1});
  const LocalConnection connection{{loopback, 8080}, {loopback, 50000}};
  EXPECT_EQ(findSocketInode(v4, TcpTableFamily::V4, connection), 4242U);
  EXPECT_EQ(findSocketInode(v4, TcpTableFamily::V4, {{loopback, 8080}, {loopback, 50001}}),
            std::nullopt);

  // The same client on an IPv6 socket, IPv4-mapped.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1000        0 5151 1 0000000000000000 20 4 30 10 "
      "-1\n";
  EXPECT_EQ(findSocketInode(v6, TcpTableFamily::V6, connection), 5151U);
  EXPECT_EQ(findSocketInode(v6, TcpTableFamily::V4, connection), std::nullopt);
}

TEST(ProcTcpTable, StartTimeComesAfterTheNameWhateverItHolds) {
  std::string fields;
  for (int i = 4; i <= 21; ++i) {
    fields += " " + std::to_string(i);
  }
  EXPECT_EQ(processStartTicks("42 (a) b) (c) S" + fields + " 987654 23 24\n"), 987654U);
  EXPECT_EQ(processStartTicks("42 (x) Z" + fields + " 987654 23\n"), std::nullopt);
  EXPECT_EQ(processStartTicks("42 (x) S 4 5\n"), std::nullopt);
}

}  // namespace
}  // namespace veraro
