// Throughput of the packet bridge beside the IP tunnel stream it carries.
//
// Bridge: a UDP socket on the TUN adapter's address sends 1,372-byte
// datagrams (1,400-byte IP packets) to a peer address on the adapter's
// network; the kernel routes them into the TUN device; bridgeIP carries them
// through an IP tunnel stream to the testbed gateway on loopback, whose
// handler sends every packet back with its ends swapped; the bridge writes
// the answer to the device and the kernel delivers it to the socket. A window
// of packets in flight keeps the socket's receive queue from overflowing; the
// socket sends and receives in batches, so that the load costs little beside
// the bridge.
//
// Tunnel stream: the same gateway and handler, the IP tunnel stream pumped
// directly as bench_tunnel_stream does (a writer and a reader thread), so the
// two sides differ only in what the bridge adds: the device, the kernel's
// path between socket and device, the bridge's checks and its tasks.
//
// Also counted: allocations per packet on the bridge's outbound path, from
// one device read to the next (target 0): those through operator new, and
// apart from them those inside OpenSSL.
//
// Everything runs in a network namespace that the benchmark creates for
// itself (root only; exit code 77 otherwise), never on the host's interfaces.
//
// Usage: bench_bridge [--seconds N] [--rounds N] [--quick] [--only bridge|tunnel]
//                     [--no-allocations]
// The last line is "ratio=<bridge Gbit/s / tunnel stream Gbit/s>".

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/linux/unique_fd.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/ip_stream.hpp"
#include "gateway/tunnel_stream.hpp"
#include "ip/packets.hpp"
#include "service/bridge/ip_bridge.hpp"
#include "service/bridge/packet_tunnel.hpp"
#include "service/device/linux/tun_adapter.hpp"
#include "support/linux_socket.hpp"
#include "tunnel_bench.hpp"

// ---- Counting allocations ---------------------------------------------------

namespace {
// Allocations made by this thread through operator new, and inside OpenSSL.
thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tOpenSSLAllocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++tAllocations;
  const auto alignment = static_cast<std::size_t>(align);
  if (void* memory =
          std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) {
    return memory;
  }
  throw std::bad_alloc();
}
// The library's operator delete frees with std::free, which fits both.

namespace veraro::bench {
namespace {

using Bytes = testbed::PacketBytes;

constexpr std::size_t kDatagram = kPacketSize - 28;  // UDP over IPv4
constexpr std::ptrdiff_t kWindow = 512;              // datagrams in flight at most
constexpr std::string_view kAdapterAddress = "10.0.0.1";
constexpr std::string_view kPeerAddress = "10.0.0.2";  // on the adapter's network
constexpr std::uint16_t kPeerPort = 9;
constexpr std::size_t kDistinctPackets = 8;

enum class Sides { Both, Bridge, Tunnel };

struct Options {
  Timing timing;
  Sides sides = Sides::Both;
  // Fail when the outbound path allocated through operator new at all.
  bool no_allocations = false;
};

constexpr std::string_view kUsage =
    "usage: bench_bridge [--seconds N] [--rounds N] [--quick] [--only bridge|tunnel]\n"
    "                    [--no-allocations]\n"
    "  --seconds N  measure each side for N seconds per round (default 2)\n"
    "  --rounds N   measure the sides in turn N times and keep the best of each\n"
    "               (default 3; other work on the machine only ever slows a round)\n"
    "  --quick      a short smoke run: one round of 0.3 seconds\n"
    "  --only SIDE  measure one side alone (for profiling; no ratio)\n"
    "  --no-allocations  fail (exit code 1) when the bridge's outbound path\n"
    "               allocated through operator new during the measurement\n"
    "Needs root: it works in a network namespace of its own with a TUN device.\n";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-allocations") {
      options.no_allocations = true;
    } else if (arg == "--only" && i + 1 < argc) {
      const std::string_view side = argv[++i];
      if (side != "bridge" && side != "tunnel") {
        return std::nullopt;
      }
      options.sides = side == "bridge" ? Sides::Bridge : Sides::Tunnel;
    } else if (!parseTiming(argc, argv, i, options.timing)) {
      return std::nullopt;
    }
  }
  return options;
}

// ---- The network namespace --------------------------------------------------

sockaddr_in endpoint(std::string_view address, std::uint16_t port) {
  return testing::ipv4Endpoint(std::string(address).c_str(), port);
}

Status systemFailure(std::string what) {
  return fail(Error::fromErrno(std::move(what), errno));
}

ifreq interfaceRequest(std::string_view name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), std::size_t{IFNAMSIZ - 1}));
  return request;
}

// Puts this thread, and so every thread it starts from now on, into a new
// network namespace, with its loopback interface up for the gateway.
Status enterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return systemFailure("unshare(CLONE_NEWNET)");
  }
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request = interfaceRequest("lo");
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return systemFailure("SIOCGIFFLAGS lo");
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
    return systemFailure("SIOCSIFFLAGS lo");
  }
  return {};
}

// kAdapterAddress/24 on the adapter's interface.
Status assignAdapterAddress() {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const auto set = [&](unsigned long command, std::string_view address) -> Status {
    ifreq request = interfaceRequest(kTunAdapterName);
    const sockaddr_in value = endpoint(address, 0);
    std::memcpy(&request.ifr_addr, &value, sizeof value);
    if (::ioctl(socket.get(), command, &request) != 0) {
      return systemFailure("set an address of " + std::string(kTunAdapterName));
    }
    return {};
  };
  if (auto address = set(SIOCSIFADDR, kAdapterAddress); !address) {
    return address;
  }
  return set(SIOCSIFNETMASK, "255.255.255.0");
}

// ---- The gateway's answer ----------------------------------------------------

// Sends every packet back with its source and destination swapped (and, for
// UDP and TCP over IPv4, its ports), as a far end answering the adapter
// would. The checksums stay valid: their sums do not depend on the order.
class Answering final : public testbed::IPPacketHandler {
 public:
  static void swapEnds(std::span<std::uint8_t> packet) {
    if ((packet[0] >> 4U) == 6 && packet.size() >= 40) {
      std::swap_ranges(packet.begin() + 8, packet.begin() + 24, packet.begin() + 24);
      return;
    }
    std::swap_ranges(packet.begin() + 12, packet.begin() + 16, packet.begin() + 16);
    const std::size_t header = (packet[0] & 0x0FU) * std::size_t{4};
    if ((packet[9] == 6 || packet[9] == 17) && packet.size() >= header + 4) {
      const auto ports = packet.begin() + static_cast<std::ptrdiff_t>(header);
      std::swap_ranges(ports, ports + 2, ports + 2);
    }
  }

  Result<std::unique_ptr<testbed::IPStreamSession>> openStream(
      const testbed::IPStreamInfo&, testbed::IPPacketSender& sender) override {
    return std::make_unique<Answer>(sender);
  }

 private:
  class Answer final : public testbed::IPStreamSession {
   public:
    explicit Answer(testbed::IPPacketSender& sender) : sender_(sender) {}
    void onPacket(std::span<const std::uint8_t> packet) override {
      answer_.assign(packet.begin(), packet.end());
      swapEnds(answer_);
      (void)sender_.sendPacket(answer_);
    }

   private:
    testbed::IPPacketSender& sender_;
    Bytes answer_;  // reused
  };
};

// ---- The bridge's outbound path ----------------------------------------------

// The device as the bridge sees it, noting at each read how many
// allocations the reading task (the outbound direction) has made so far and
// how many packets it has read.
class CountingDevice final : public PacketDevice {
 public:
  explicit CountingDevice(PacketDevice& device) : device_(device) {}

  struct Sample {
    std::uint64_t allocations = 0;
    std::uint64_t openssl_allocations = 0;
    std::uint64_t packets = 0;
  };
  [[nodiscard]] Sample sample() const {
    return {allocations_.load(std::memory_order_relaxed),
            openssl_allocations_.load(std::memory_order_relaxed),
            packets_.load(std::memory_order_relaxed)};
  }

  Status close() override { return device_.close(); }
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // Everything the task did for the packets before this one is counted.
    allocations_.store(tAllocations, std::memory_order_relaxed);
    openssl_allocations_.store(tOpenSSLAllocations, std::memory_order_relaxed);
    auto count = device_.read(buffer);
    if (count) {
      packets_.fetch_add(1, std::memory_order_relaxed);
    }
    return count;
  }
  // The packets already waiting behind one that was read.
  Result<std::size_t> readWaiting(std::span<std::uint8_t> buffer) override {
    auto count = device_.readWaiting(buffer);
    if (count && *count > 0) {
      packets_.fetch_add(1, std::memory_order_relaxed);
    }
    return count;
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    return device_.write(packet);
  }

 private:
  PacketDevice& device_;
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> openssl_allocations_{0};
  std::atomic<std::uint64_t> packets_{0};
};

struct OutboundAllocations {
  std::uint64_t allocations = 0;
  std::uint64_t openssl_allocations = 0;
  std::uint64_t packets = 0;
};

// ---- Measuring ---------------------------------------------------------------

Status mismatch(std::size_t index, std::string_view what) {
  return fail(Error::plain("packet " + std::to_string(index) + ": " + std::string(what)));
}

// The kernel's side of the adapter: one connected UDP socket that sends to
// the peer address and takes the answers, at most kWindow in flight. It
// sends and receives kBatch datagrams per system call, so that the load
// itself costs little beside the bridge, which still handles every packet
// on its own.
class DatagramLoad {
 public:
  static Result<std::unique_ptr<DatagramLoad>> open() {
    auto load = std::unique_ptr<DatagramLoad>(
        new DatagramLoad(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
    const int fd = load->socket_.get();
    // Room for the whole window and more, so that no answer is dropped.
    const int receiveBuffer = 16 << 20;
    const sockaddr_in local = endpoint(kAdapterAddress, 0);
    const sockaddr_in peer = endpoint(kPeerAddress, kPeerPort);
    if (fd < 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      return fail(Error::fromErrno("UDP socket on the adapter", errno));
    }
    return load;
  }

  Side side() {
    Side side;
    side.writePacket = [this](std::size_t) -> Status {
      if (!window_.try_acquire_for(std::chrono::milliseconds(100))) {
        ++stalls_;  // answers lost, or a slow round: send on
      }
      if (++pending_ < kBatch) {
        return {};
      }
      for (std::size_t sent = 0; sent < pending_;) {
        const int count = ::sendmmsg(socket_.get(), outgoing_.data() + sent,
                                     static_cast<unsigned>(pending_ - sent), MSG_NOSIGNAL);
        if (count <= 0) {
          return systemFailure("sendmmsg");
        }
        sent += static_cast<std::size_t>(count);
      }
      pending_ = 0;
      return {};
    };
    side.readPacket = [this](std::size_t index) -> Status {
      if (next_ == received_) {
        const int count =
            ::recvmmsg(socket_.get(), incoming_.data(), kBatch, MSG_WAITFORONE, nullptr);
        if (count < 0) {
          return systemFailure("recvmmsg");
        }
        if (count == 0) {
          return fail(Error::plain("recvmmsg: nothing"));
        }
        received_ = static_cast<std::size_t>(count);
        next_ = 0;
        window_.release(count);
      }
      const std::size_t length = incoming_[next_++].msg_len;
      if (length == 0) {
        return fail(Error::plain("recvmmsg: the socket was shut down"));
      }
      if (length != kDatagram) {
        return mismatch(index, "an answer of " + std::to_string(length) + " bytes");
      }
      return {};
    };
    side.close = [this] {
      ::shutdown(socket_.get(), SHUT_RDWR);
      window_.release();
    };
    return side;
  }

  [[nodiscard]] std::uint64_t stalls() const { return stalls_.load(); }

 private:
  static constexpr std::size_t kBatch = 32;

  explicit DatagramLoad(int fd) : socket_(fd), datagram_(kDatagram, 0x5A), answers_(kBatch * 2048) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      outgoing_iov_[i] = {datagram_.data(), datagram_.size()};
      outgoing_[i].msg_hdr.msg_iov = &outgoing_iov_[i];
      outgoing_[i].msg_hdr.msg_iovlen = 1;
      incoming_iov_[i] = {answers_.data() + i * 2048, 2048};
      incoming_[i].msg_hdr.msg_iov = &incoming_iov_[i];
      incoming_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  UniqueFd socket_;
  std::vector<std::uint8_t> datagram_;
  std::vector<std::uint8_t> answers_;
  // The writer's.
  std::array<iovec, kBatch> outgoing_iov_{};
  std::array<mmsghdr, kBatch> outgoing_{};
  std::size_t pending_ = 0;
  // The reader's.
  std::array<iovec, kBatch> incoming_iov_{};
  std::array<mmsghdr, kBatch> incoming_{};
  std::size_t received_ = 0;
  std::size_t next_ = 0;
  std::counting_semaphore<> window_{kWindow};
  std::atomic<std::uint64_t> stalls_{0};
};

Result<Figures> measureBridge(GatewaySession& client, TunAdapter& adapter, const Timing& timing,
                              OutboundAllocations& allocations) {
  auto device = adapter.openDevice();
  if (!device) {
    return fail(Error::plain("open the TUN device").wrap(device.error()));
  }
  if (auto started = (*device)->start(); !started) {
    return fail(Error::plain("start the TUN device").wrap(started.error()));
  }
  const Context ctx = Context::withCancel(Context::background());
  auto opened = openIP(client, ctx, kMTU);
  if (!opened) {
    return fail(Error::plain("open the IP stream").wrap(opened.error()));
  }
  auto load = DatagramLoad::open();
  if (!load) {
    return fail(load.error());
  }
  GatewayPacketTunnel tunnel(**opened);
  CountingDevice counting(**device);
  const std::array<net::IPAddress, 1> addresses{*net::IPAddress::parse(kAdapterAddress)};
  std::optional<Status> bridged;
  std::jthread bridge([&] { bridged = bridgeIP(ctx, &tunnel, &counting, addresses); });

  CountingDevice::Sample atStart;
  CountingDevice::Sample atEnd;
  auto figures = pump((*load)->side(), timing, [&] { atStart = counting.sample(); },
                      [&] { atEnd = counting.sample(); });
  ctx.cancel();
  bridge.join();
  if (bridged && !*bridged && bridged->error().text() != contextCanceled().text()) {
    return fail(Error::plain("the bridge stopped").wrap(bridged->error()));
  }
  if (!figures) {
    return figures;
  }
  if ((*load)->stalls() != 0) {
    std::printf("  (%llu waits for answers that did not come)\n",
                static_cast<unsigned long long>((*load)->stalls()));
  }
  allocations.allocations += atEnd.allocations - atStart.allocations;
  allocations.openssl_allocations += atEnd.openssl_allocations - atStart.openssl_allocations;
  allocations.packets += atEnd.packets - atStart.packets;
  return figures;
}

Result<Figures> measureTunnel(GatewaySession& client, const Timing& timing) {
  std::vector<Bytes> packets;
  std::vector<Bytes> answers;
  for (std::size_t i = 0; i < kDistinctPackets; ++i) {
    packets.push_back(testbed::ipv4UdpPacket(kPacketSize, {10, 0, 0, 1}, {10, 0, 0, 2},
                                             static_cast<std::uint16_t>(i + 1)));
    answers.push_back(packets.back());
    Answering::swapEnds(answers.back());
  }
  auto tunnel = openIP(client, Context::background(), kMTU);
  if (!tunnel) {
    return fail(Error::plain("open the IP stream").wrap(tunnel.error()));
  }
  IPTunnel& ip = **tunnel;
  Side side;
  side.writePacket = [&](std::size_t index) {
    return ip.writePacket(packets[index % kDistinctPackets]);
  };
  side.readPacket = [&](std::size_t index) -> Status {
    auto packet = ip.readPacket();
    if (!packet) {
      return fail(packet.error());
    }
    if (*packet != answers[index % kDistinctPackets]) {
      return mismatch(index, "the answer is not the packet with its ends swapped");
    }
    return {};
  };
  side.close = [&] { (void)ip.close(); };
  return pump(side, timing);
}

int run(const Options& options) {
  const auto failed = [](std::string_view step, const Error& error) {
    std::fprintf(stderr, "bench_bridge: %s: %s\n", std::string(step).c_str(), error.text().c_str());
    return 1;
  };
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_bridge: needs root (a network namespace and a TUN device)\n");
    return 77;
  }
  if (auto entered = enterOwnNetworkNamespace(); !entered) {
    return failed("enter a network namespace of its own", entered.error());
  }
  auto adapter = TunAdapter::open();
  if (!adapter) {
    return failed("create the TUN adapter", adapter.error());
  }
  if (auto assigned = assignAdapterAddress(); !assigned) {
    return failed("address the TUN adapter", assigned.error());
  }

  auto gatewayCa = authority("Benchmark gateway CA");
  auto enrollmentCa = authority("Benchmark enrollment CA");
  if (!gatewayCa || !enrollmentCa) {
    return failed("make the CAs", gatewayCa ? enrollmentCa.error() : gatewayCa.error());
  }
  net::TLSClientSettings trust;
  trust.roots_pem = gatewayCa->pem;
  auto tls = net::TLSClientConfig::create(std::move(trust));
  if (!tls) {
    return failed("client TLS configuration", tls.error());
  }
  testbed::GatewayOptions gatewayOptions;
  gatewayOptions.accounts = benchAccounts();
  gatewayOptions.gateway_ca = *gatewayCa;
  gatewayOptions.enrollment_ca = *enrollmentCa;
  gatewayOptions.ip_handler = std::make_shared<Answering>();
  auto gateway = testbed::GatewayServer::start(std::move(gatewayOptions));
  if (!gateway) {
    return failed("start the gateway", gateway.error());
  }
  Config config;
  config.endpoint = (*gateway)->gatewayUrl();
  config.account = std::string(kAccount);
  ClientEnvironment env;
  env.trust = AccessTrust{};
  auto client = GatewaySession::createWithTLS(*tls, config, std::move(env));
  if (!client) {
    return failed("create the gateway client", client.error());
  }
  if (auto signedIn =
          (*client)->login(Context::background(), kAccount, SecretString(std::string(kPassword)));
      !signedIn) {
    return failed("sign in", signedIn.error());
  }

  std::printf(
      "%zu-byte IP packets, one IP tunnel stream to the testbed gateway on loopback and back "
      "with their ends swapped; the bridge between it and the TUN device %s, fed by a UDP "
      "socket; %.1f s per side and round\n",
      kPacketSize, std::string(kTunAdapterName).c_str(), options.timing.measure.count());
  Figures bestBridge{0, Seconds(1.0), {}};
  Figures bestTunnel{0, Seconds(1.0), {}};
  OutboundAllocations allocations;
  const bool bridge = options.sides != Sides::Tunnel;
  const bool tunnel = options.sides != Sides::Bridge;
  const auto measureSide = [&](bool bridgeTurn, const std::string& suffix) -> Status {
    auto figures = bridgeTurn ? measureBridge(**client, **adapter, options.timing, allocations)
                              : measureTunnel(**client, options.timing);
    if (!figures) {
      return fail(Error::plain(bridgeTurn ? "bridge" : "tunnel stream").wrap(figures.error()));
    }
    printFigures((bridgeTurn ? "bridge (bridgeIP)" : "tunnel stream (openIP)") + suffix, *figures);
    Figures& best = bridgeTurn ? bestBridge : bestTunnel;
    if (figures->packetsPerSecond() > best.packetsPerSecond()) {
      best = *figures;
    }
    return {};
  };
  for (int round = 1; round <= options.timing.rounds; ++round) {
    const std::string suffix = options.timing.rounds > 1 ? " #" + std::to_string(round) : "";
    // Each side goes first in every other round, so that neither gains from
    // its place.
    const bool bridgeFirst = round % 2 == 1;
    for (const bool bridgeTurn : {bridgeFirst, !bridgeFirst}) {
      if (bridgeTurn ? !bridge : !tunnel) {
        continue;
      }
      if (auto measured = measureSide(bridgeTurn, suffix); !measured) {
        return failed("measure", measured.error());
      }
    }
  }
  if ((bridge && bestBridge.packets == 0) || (tunnel && bestTunnel.packets == 0)) {
    std::fprintf(stderr, "bench_bridge: no packet came back during the measurement\n");
    return 1;
  }
  if (options.timing.rounds > 1) {
    if (bridge) {
      printFigures("bridge (bridgeIP) (best)", bestBridge);
    }
    if (tunnel) {
      printFigures("tunnel stream (openIP) (best)", bestTunnel);
    }
  }
  if (bridge) {
    const auto perPacket = [&](std::uint64_t count) {
      return static_cast<double>(count) /
             static_cast<double>(std::max<std::uint64_t>(allocations.packets, 1));
    };
    std::printf(
        "bridge outbound path, %llu packets: %.3f allocations per packet by operator new, "
        "%.3f inside OpenSSL\n",
        static_cast<unsigned long long>(allocations.packets), perPacket(allocations.allocations),
        perPacket(allocations.openssl_allocations));
  }
  (*client)->close();
  (*gateway)->stop();
  if (bridge && options.no_allocations && allocations.allocations != 0) {
    std::fprintf(stderr, "bench_bridge: the outbound path allocated through operator new\n");
    return 1;
  }
  if (bridge && tunnel) {
    std::printf("ratio=%.2f\n", bestBridge.gbitPerSecond() / bestTunnel.gbitPerSecond());
  }
  return 0;
}

}  // namespace
}  // namespace veraro::bench

int main(int argc, char** argv) {
  // OpenSSL's allocations are counted apart; this must come before its first.
  (void)CRYPTO_set_mem_functions(
      [](std::size_t size, const char*, int) {
        ++tOpenSSLAllocations;
        return std::malloc(size);
      },
      [](void* memory, std::size_t size, const char*, int) {
        ++tOpenSSLAllocations;
        return std::realloc(memory, size);
      },
      [](void* memory, const char*, int) { std::free(memory); });
  const auto options = veraro::bench::parseOptions(argc, argv);
  if (!options) {
    std::fputs(veraro::bench::kUsage.data(), stderr);
    return 2;
  }
  return veraro::bench::run(*options);
}
