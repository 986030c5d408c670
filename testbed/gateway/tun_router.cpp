/*
 * Connects IP streams to a TUN interface opened with virtio-net headers. open creates the
 * descriptor and an eventfd, then starts readLoop on its own thread. openStream records a stream's
 * addresses in routes_ under a fresh stream number and returns a Session. The Session's onPackets
 * filters client packets by source, coalesces them and writes them to the interface. readLoop
 * reads bursts, and deliver passes each run to the Route for its destination under mu_. Each
 * Session holds a shared_ptr to the router, and on destruction it removes only the routes still
 * carrying its stream number.
 */
#include "gateway/tun_router.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "gateway/tcp_coalescer.hpp"

namespace veraro::testbed {
namespace {

// The largest IP packet plus the virtio-net header that comes before each packet read or written.
constexpr std::size_t kLargestPacket = 65535 + kOffloadHeaderSize;

// Where an IP packet comes from (`source`) or goes to; nullopt for a packet
// too short for its version's header.
std::optional<net::IPAddress> packetAddress(std::span<const std::uint8_t> packet, bool source) {
  if (packet.empty()) {
    return std::nullopt;
  }
  net::IPAddress address;
  const unsigned version = packet[0] >> 4U;
  // The source address is at IPv4 byte 12 or IPv6 byte 8; the destination is at 16 or 24.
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
    // Passing the stream number makes forget leave alone any address that a newer stream has since
    // claimed.
    for (const auto& address : addresses_) {
      router_->forget(address, stream_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void onPacket(std::span<const std::uint8_t> packet) override {
    const std::array<std::span<const std::uint8_t>, 1> one{packet};
    onPackets(one);
  }

  void onPackets(std::span<const std::span<const std::uint8_t>> packets) override {
    // accepted_ is reused between calls. Its spans, and the coalescer's writes, point into
    // `packets` and are used up before this returns.
    accepted_.clear();
    for (const auto packet : packets) {
      const auto source = packetAddress(packet, true);
      // Packets that cannot be parsed, or that come from an address not assigned to this stream,
      // are counted as dropped and not written.
      if (!source || std::find(addresses_.begin(), addresses_.end(), *source) == addresses_.end()) {
        router_->dropped_.fetch_add(1);
      } else {
        accepted_.push_back(packet);
      }
    }
    for (const OffloadWrite& write : coalescer_.coalesce(accepted_)) {
      router_->writeToInterface(write);
    }
  }

 private:
  TCPCoalescer coalescer_;
  std::vector<std::span<const std::uint8_t>> accepted_;
  const std::shared_ptr<TunPacketRouter> router_;
  const std::vector<net::IPAddress> addresses_;
  const std::uint64_t stream_;
};

Result<std::shared_ptr<TunPacketRouter>> TunPacketRouter::open(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so names up to 15 bytes fit. The zeroed ifreq supplies
  // the terminator after the memcpy.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(Error::plain("tun router: interface name must have 1 to 15 bytes: " + name));
  }
  // Non-blocking, so readLoop's reads fail once the queue is empty instead of waiting. The loop
  // then goes back to poll, where the eventfd can end it.
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (tun < 0) {
    return fail(Error::fromErrno("tun router: open /dev/net/tun", errno));
  }
  ifreq request{};
  // With a virtio-net header on every packet, so that runs of TCP segments
  // can be written as one (the kernel splits them again).
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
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
  // The constructor is private, hence new instead of make_shared.
  auto router = std::shared_ptr<TunPacketRouter>(new TunPacketRouter(tun, wake));
  // The thread gets a raw pointer; the destructor wakes and joins it before closing either
  // descriptor.
  router->reader_ = std::jthread([raw = router.get()] { raw->readLoop(); });
  return router;
}

TunPacketRouter::TunPacketRouter(int tun, int wake) : tun_(tun), wake_(wake) {}

TunPacketRouter::~TunPacketRouter() {
  // Writing to the eventfd makes it readable, so poll in readLoop returns and the loop ends.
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
  // Empty addresses are skipped. One that does not parse fails the stream before any route is
  // added.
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
    // operator[] overwrites an existing route, so a newer stream takes over an address already
    // claimed.
    routes_[address] = Route{&sender, stream};
  }
  // shared_from_this needs the router to be held by a shared_ptr, as open arranges. Each Session
  // then keeps the router alive.
  return std::make_unique<Session>(shared_from_this(), std::move(addresses), stream);
}

TunPacketRouter::Counters TunPacketRouter::counters() const {
  // Each counter is loaded on its own, so the three values need not come from one instant.
  return Counters{to_interface_.load(), to_clients_.load(), dropped_.load()};
}

void TunPacketRouter::forget(const net::IPAddress& address, std::uint64_t stream) {
  std::lock_guard lock(mu_);
  const auto found = routes_.find(address);
  if (found != routes_.end() && found->second.stream == stream) {
    routes_.erase(found);
  }
}

void TunPacketRouter::writeToInterface(const OffloadWrite& write) {
  // A full queue or a packet the kernel refuses is lost, as on a real link.
  std::array<iovec, kMostJoinedSegments + 2> pieces{};
  std::size_t count = 0;
  std::size_t size = 0;
  // A plain write has two pieces and counts as one packet. A joined write counts one per payload,
  // so seven pieces count five.
  const std::size_t packets = write.size() <= 2 ? 1 : write.size() - 2;
  for (const auto piece : write) {
    if (count == pieces.size()) {
      dropped_.fetch_add(1);
      return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): writev only reads
    pieces[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
    size += piece.size();
  }
  // Anything but a complete write, including EAGAIN on the non-blocking descriptor, counts all its
  // packets as dropped.
  if (::writev(tun_, pieces.data(), static_cast<int>(count)) == static_cast<ssize_t>(size)) {
    to_interface_.fetch_add(packets);
  } else {
    dropped_.fetch_add(packets);
  }
}

void TunPacketRouter::deliver(std::span<const std::span<const std::uint8_t>> packets) {
  // Because mu_ is held across sendPackets, forget from a Session's destructor waits until the
  // send is over.
  std::lock_guard lock(mu_);
  // Runs of packets for one stream go out in one write.
  for (std::size_t first = 0; first < packets.size();) {
    const auto destination = packetAddress(packets[first], false);
    const auto found = destination ? routes_.find(*destination) : routes_.end();
    std::size_t end = first + 1;
    // A run grows only when its first packet has a route, and packets for the same destination
    // join it. An unroutable packet is a run of one.
    while (found != routes_.end() && end < packets.size() &&
           packetAddress(packets[end], false) == destination) {
      ++end;
    }
    const auto run = packets.subspan(first, end - first);
    if (found == routes_.end() || !found->second.sender->sendPackets(run)) {
      // A false from sendPackets drops the whole run.
      dropped_.fetch_add(run.size());
    } else {
      to_clients_.fetch_add(run.size());
    }
    first = end;
  }
}

void TunPacketRouter::readLoop() {
  // A burst already queued on the interface is read whole (up to
  // kBurstPackets or the buffer's room) before it is sent on.
  constexpr std::size_t kBurstPackets = 32;
  // The buffer has room for four largest packets, and a read is tried only while a whole largest
  // packet still fits. With 1500-byte packets the 32-packet limit is reached first, since 32 ×
  // 1510 bytes is under 48 KiB.
  constexpr std::size_t kBurstBytes = 4 * kLargestPacket;
  std::vector<std::uint8_t> buffer(kBurstBytes);
  std::vector<std::span<const std::uint8_t>> burst;
  burst.reserve(kBurstPackets);
  std::array<pollfd, 2> waits{pollfd{tun_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // The eventfd is not read, because the loop returns as soon as it is readable. An error or
    // hang-up on the interface also ends reading.
    if (waits[1].revents != 0 || (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return;
    }
    // Bursts are read and delivered until a read finds the queue empty; only then does the loop
    // poll again.
    for (bool empty = false; !empty;) {
      burst.clear();
      std::size_t used = 0;
      while (burst.size() < kBurstPackets && buffer.size() - used >= kLargestPacket) {
        const ssize_t got = ::read(tun_, buffer.data() + used, kLargestPacket);
        // Any error or a zero result also ends the inner loop, not only EAGAIN.
        if (got <= 0) {
          empty = true;  // EAGAIN: the queue is empty
          break;
        }
        // Whole packets only: no offloads are enabled for reading.
        if (static_cast<std::size_t>(got) > kOffloadHeaderSize) {
          burst.emplace_back(buffer.data() + used + kOffloadHeaderSize,
                             static_cast<std::size_t>(got) - kOffloadHeaderSize);
          used += static_cast<std::size_t>(got);
        }
      }
      if (!burst.empty()) {
        // The spans point into buffer, which the next burst overwrites.
        deliver(burst);
      }
    }
  }
}

}  // namespace veraro::testbed
