/*
 * Tests the Linux TUN packet device against a real kernel interface created inside a private
 * network namespace, so the tests need root and /dev/net/tun and skip otherwise. SetUp opens the
 * one TunAdapter and a device from it; tests then give the interface an address with ioctl, send
 * datagrams through ordinary sockets and read them from the device, or write built packets to the
 * device and receive them on a socket. Blocking is checked through /proc, which names the system
 * call a thread waits in, so close can be shown to end a read that is really stuck in poll.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/linux/unique_fd.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/linux/tun_adapter.hpp"
#include "support/linux_socket.hpp"
#include "support/network_namespace.hpp"
#include "support/packet_builder.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::PacketBuilder;
using testing::PacketBytes;

// The adapter's own address and a peer on its network, reached through it.
constexpr const char* kLocal = "10.77.0.1";
constexpr const char* kPeer = "10.77.0.2";

// A socket of `type` that closes itself.
class Socket : public UniqueFd {
 public:
  // SOCK_CLOEXEC keeps the descriptor from leaking into any child process.
  explicit Socket(int type) : UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
};

// Sets one IPv4 value, an address or a netmask as `request` selects, on the adapter's interface;
// on failure errno is left for the caller to print.
bool setAddress(const Socket& socket, unsigned long request, const char* address) {
  ifreq change{};
  // The ifreq is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name always stays
  // terminated.
  std::strncpy(change.ifr_name, kTunAdapterName.data(), IFNAMSIZ - 1);
  const sockaddr_in value = testing::ipv4Endpoint(address, 0);
  std::memcpy(&change.ifr_addr, &value, sizeof value);
  return ::ioctl(socket.get(), request, &change) == 0;
}

// Returns -1 when the interface cannot be queried, a value no real MTU takes.
int interfaceMTU() {
  const Socket socket(SOCK_DGRAM);
  ifreq query{};
  std::strncpy(query.ifr_name, kTunAdapterName.data(), IFNAMSIZ - 1);
  return ::ioctl(socket.get(), SIOCGIFMTU, &query) == 0 ? query.ifr_mtu : -1;
}

// The number of the system call thread `tid` of this process waits in, if
// it is blocked in one.
std::optional<long> blockedSyscall(pid_t tid) {
  // While the thread runs, this file starts with a word instead of a number, so the extraction
  // fails and nullopt comes back.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) {
    return std::nullopt;
  }
  return number;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  // Each guard skips rather than fails, so machines without root, the TUN device or namespaces
  // leave these tests unrun.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to create a TUN interface";
    }
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) != 0) {
      GTEST_SKIP() << "no /dev/net/tun";
    }
    // The interface is made inside a namespace of its own, so addresses and routes set by the
    // tests stay out of the host's network.
    namespace_.emplace();
    if (!namespace_->entered()) {
      GTEST_SKIP() << "cannot enter a private network namespace: " << namespace_->failure();
    }
    auto adapter = TunAdapter::open();
    ASSERT_TRUE(adapter) << adapter.error().text();
    adapter_ = std::move(*adapter);
    auto device = adapter_->openDevice();
    ASSERT_TRUE(device) << device.error().text();
    device_ = std::move(*device);
  }

  // Released in reverse order of creation, so the device and adapter go before the namespace they
  // live in is left.
  void TearDown() override {
    device_.reset();
    adapter_.reset();
    namespace_.reset();
  }

  // 10.77.0.1/24 on the interface.
  void assignAddress() {
    const Socket socket(SOCK_DGRAM);
    ASSERT_TRUE(setAddress(socket, SIOCSIFADDR, kLocal)) << std::strerror(errno);
    ASSERT_TRUE(setAddress(socket, SIOCSIFNETMASK, "255.255.255.0")) << std::strerror(errno);
  }

  // Reads one packet, bounded: a read still waiting after 10 s is ended by
  // closing the device.
  Result<PacketBytes> readPacket() {
    const Context watchdog = Context::withTimeout(Context::background(), 10s);
    // The registration is kept in scope while the read waits, so the watchdog's close can end a
    // read that never gets a packet.
    const Context::Registration bound = watchdog.onCancel([this] { (void)device_->close(); });
    PacketBytes buffer(kDeviceMTU);
    auto read = device_->read(buffer);
    if (!read) {
      return fail(read.error());
    }
    // Trims the buffer to the bytes read, so callers see the packet alone.
    buffer.resize(*read);
    return buffer;
  }

  std::optional<testing::ThreadNetworkNamespace> namespace_;
  std::unique_ptr<TunAdapter> adapter_;
  std::unique_ptr<ServicePacketDevice> device_;
};

TEST_F(TunDeviceTest, TheAdapterIsTheNamedInterfaceAndOnlyThisServicesOwn) {
  const unsigned index = ::if_nametoindex(kTunAdapterName.data());
  ASSERT_NE(index, 0U);
  // The LUID keeps the interface index in its low 48 bits.
  EXPECT_EQ(device_->info(), (PacketDeviceInfo{.mtu = 1500,
                                               .interface_index = index,
                                               .interface_luid = (53ULL << 48U) | index,
                                               .backend = "wintun"}));
  EXPECT_EQ(interfaceMTU(), 1500);

  // Only one adapter may be open at a time; the second open fails with Code::Driver.
  auto second = TunAdapter::open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Code::Driver);

  // Nothing moves before start.
  PacketBytes buffer(kDeviceMTU);
  auto read = device_->read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), Code::Driver);

  // Once the adapter is closed no device joins the interface, and it goes
  // away with the last queue.
  ASSERT_TRUE(adapter_->close());
  // start fails after the adapter closed, and the interface is gone by the next line.
  auto started = device_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), Code::Driver);
  EXPECT_EQ(::if_nametoindex(kTunAdapterName.data()), 0U);
  EXPECT_FALSE(adapter_->openDevice());
}

TEST_F(TunDeviceTest, PacketsFlowBetweenTheDeviceAndTheInterface) {
  ASSERT_NO_FATAL_FAILURE(assignAddress());
  ASSERT_TRUE(device_->start());

  // Out of the machine: multicast is the adapter's own traffic and dropped;
  // the unicast datagram to the peer is read.
  const Socket sender(SOCK_DGRAM);
  const in_addr local = testing::ipv4Endpoint(kLocal, 0).sin_addr;
  // Sends multicast out of the TUN interface's address, so the mDNS datagram goes through the
  // device where it should be dropped.
  ASSERT_EQ(::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local), 0);
  const sockaddr_in multicast = testing::ipv4Endpoint("224.0.0.251", 5353);
  const sockaddr_in peer = testing::ipv4Endpoint(kPeer, 4000);
  ASSERT_EQ(::sendto(sender.get(), "mdns", 4, 0, reinterpret_cast<const sockaddr*>(&multicast),
                     sizeof multicast),
            4);
  ASSERT_EQ(
      ::sendto(sender.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
      4);
  auto out = readPacket();
  ASSERT_TRUE(out) << out.error().text();
  // 32 bytes are a 20-byte IPv4 header, an 8-byte UDP header and the 4 bytes of "ping".
  ASSERT_EQ(out->size(), 32U);
  // Byte 9 is the IPv4 protocol field; 17 is UDP, showing the multicast datagram was skipped.
  EXPECT_EQ((*out)[9], 17);
  EXPECT_EQ(PacketBytes(out->begin() + 12, out->begin() + 20),
            (PacketBytes{10, 77, 0, 1, 10, 77, 0, 2}));
  EXPECT_EQ(std::string(out->begin() + 28, out->end()), "ping");

  // Into the machine: a datagram from the peer, written to the device,
  // reaches a socket on the adapter's address.
  const Socket receiver(SOCK_DGRAM);
  const sockaddr_in bound = testing::ipv4Endpoint(kLocal, 5000);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  // A 10 s receive timeout keeps recvfrom from hanging if the written packet never arrives.
  ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  PacketBytes in = PacketBuilder(kPeer, kLocal).size(32).build();
  // UDP ports, big-endian at bytes 20 to 23 of the 32-byte packet: 4000 becomes 15, 160 and 5000
  // becomes 19, 136.
  in[20] = 4000 >> 8U;
  in[21] = 4000 & 0xFFU;
  in[22] = 5000 >> 8U;
  in[23] = 5000 & 0xFFU;
  std::memcpy(in.data() + 28, "pong", 4);  // the UDP checksum stays 0: none
  EXPECT_EQ(device_->write(in), in.size());
  char got[16] = {};
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ASSERT_EQ(::recvfrom(receiver.get(), got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from),
                       &from_size),
            4)
      << std::strerror(errno);
  EXPECT_EQ(std::string(got, 4), "pong");
  EXPECT_EQ(from.sin_addr.s_addr, testing::ipv4Endpoint(kPeer, 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 4000);
}

TEST_F(TunDeviceTest, CloseEndsABlockedReadAtOnce) {
  ASSERT_TRUE(device_->start());
  std::optional<Result<std::size_t>> read;
  // The reader publishes its kernel thread id so the main thread can look it up in /proc.
  std::atomic<pid_t> reader_tid{0};
  std::atomic<bool> returned{false};
  bool blocked = false;
  {
    std::jthread reader([&] {
      reader_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      PacketBytes buffer(kDeviceMTU);
      read = device_->read(buffer);
      returned = true;
    });
    // Wait until the reader sits in poll on the device.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Stops once the reader is seen in poll or ppoll, once it has returned, or after 10 s;
    // returned being false below shows it was really waiting.
    while (!blocked && !returned && std::chrono::steady_clock::now() < until) {
      const pid_t tid = reader_tid.load();
      const std::optional<long> call = tid == 0 ? std::nullopt : blockedSyscall(tid);
      blocked = call == SYS_poll || call == SYS_ppoll;
      std::this_thread::yield();
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(device_->close());
  }
  // The joined reader finished with an error, not a packet.
  ASSERT_TRUE(read.has_value() && !read->has_value());
  EXPECT_TRUE(isClosedPipe(read->error())) << read->error().text();

  PacketBytes buffer(kDeviceMTU);
  // After close both read and write report a closed pipe at once.
  auto again = device_->read(buffer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isClosedPipe(again.error()));
  auto written = device_->write(PacketBuilder(kLocal, kPeer).build());
  ASSERT_FALSE(written);
  EXPECT_TRUE(isClosedPipe(written.error()));
}

}  // namespace
}  // namespace veraro
