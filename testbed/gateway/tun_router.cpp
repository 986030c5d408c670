#include "gateway/tun_router.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace veraro::testbed {
namespace {

constexpr std::size_t kLargestPacket = 65535;

// Where an IP packet comes from (`source`) or goes to; nullopt for a packet
// too short for its version's header.
std::optional<net::IPAddress> packetAddress(std::span<const std::uint8_t> packet, bool source) {
  if (packet.empty()) {
    return std::nullopt;
  }
  net::IPAddress address;
  const unsigned version = packet[0] >> 4U;
  if (version == 4 && packet.size() >= 20) {
    address.family = net::IPAddress::Family::V4;
    std::copy_n(packet.begin() + (source ? 12 : 16), 4, address.bytes.begin());
    return address;
  }
  if (version == 6 && packet.size() >= 40) {
    address.family = net::IPAddress::Family::V6;
    std::copy_n(packet.begin() + (source ? 8 : 24), 16, address.bytes.begin());
    return address;
  }
  return std::nullopt;
}

}  // namespace

// One stream's claim on its assigned addresses; released when the stream
// ends.
class TunPacketRouter::Session final : public IPStreamSession {
 public:
  Session(std::shared_ptr<TunPacketRouter> router, std::vector<net::IPAddress> addresses,
          std::uint64_t stream)
      : router_(std::move(router)), addresses_(std::move(addresses)), stream_(stream) {}
  ~Session() override {
    for (const auto& address : addresses_) {
      router_->forget(address, stream_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void onPacket(std::span<const std::uint8_t> packet) override {
    const auto source = packetAddress(packet, true);
    if (!source || std::find(addresses_.begin(), addresses_.end(), *source) == addresses_.end()) {
      router_->dropped_.fetch_add(1);
      return;
    }
    router_->writeToInterface(packet);
  }

 private:
  const std::shared_ptr<TunPacketRouter> router_;
  const std::vector<net::IPAddress> addresses_;
  const std::uint64_t stream_;
};

Result<std::shared_ptr<TunPacketRouter>> TunPacketRouter::open(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(Error::plain("tun router: interface name must have 1 to 15 bytes: " + name));
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (tun < 0) {
    return fail(Error::fromErrno("tun router: open /dev/net/tun", errno));
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(tun, TUNSETIFF, &request) != 0) {
    const int error = errno;
    ::close(tun);
    return fail(Error::fromErrno("tun router: attach " + name, error));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    ::close(tun);
    return fail(Error::fromErrno("tun router: eventfd", error));
  }
  auto router = std::shared_ptr<TunPacketRouter>(new TunPacketRouter(tun, wake));
  router->reader_ = std::jthread([raw = router.get()] { raw->readLoop(); });
  return router;
}

TunPacketRouter::TunPacketRouter(int tun, int wake) : tun_(tun), wake_(wake) {}

TunPacketRouter::~TunPacketRouter() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (reader_.joinable()) {
    reader_.join();
  }
  ::close(wake_);
  ::close(tun_);
}

Result<std::unique_ptr<IPStreamSession>> TunPacketRouter::openStream(const IPStreamInfo& info,
                                                                     IPPacketSender& sender) {
  std::vector<net::IPAddress> addresses;
  for (const std::string& text : {info.ipv4, info.ipv6}) {
    if (text.empty()) {
      continue;
    }
    const auto address = net::IPAddress::parse(text);
    if (!address) {
      return fail(Error::plain("tun router: account " + info.account +
                               " has an unreadable address: " + text));
    }
    addresses.push_back(*address);
  }
  std::lock_guard lock(mu_);
  const std::uint64_t stream = next_stream_++;
  for (const auto& address : addresses) {
    routes_[address] = Route{&sender, stream};
  }
  return std::make_unique<Session>(shared_from_this(), std::move(addresses), stream);
}

TunPacketRouter::Counters TunPacketRouter::counters() const {
  return Counters{to_interface_.load(), to_clients_.load(), dropped_.load()};
}

void TunPacketRouter::forget(const net::IPAddress& address, std::uint64_t stream) {
  std::lock_guard lock(mu_);
  const auto found = routes_.find(address);
  if (found != routes_.end() && found->second.stream == stream) {
    routes_.erase(found);
  }
}

void TunPacketRouter::writeToInterface(std::span<const std::uint8_t> packet) {
  // A full queue or a packet the kernel refuses is a packet lost, as on a
  // real link.
  if (::write(tun_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size())) {
    to_interface_.fetch_add(1);
  } else {
    dropped_.fetch_add(1);
  }
}

void TunPacketRouter::deliver(std::span<const std::uint8_t> packet) {
  const auto destination = packetAddress(packet, false);
  std::lock_guard lock(mu_);
  const auto found = destination ? routes_.find(*destination) : routes_.end();
  if (found == routes_.end() || !found->second.sender->sendPacket(packet)) {
    dropped_.fetch_add(1);
    return;
  }
  to_clients_.fetch_add(1);
}

void TunPacketRouter::readLoop() {
  std::vector<std::uint8_t> buffer(kLargestPacket);
  std::array<pollfd, 2> waits{pollfd{tun_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return;
    }
    for (;;) {
      const ssize_t got = ::read(tun_, buffer.data(), buffer.size());
      if (got <= 0) {
        break;  // EAGAIN: the queue is empty
      }
      deliver(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
}

}  // namespace veraro::testbed
