#include "service/device/linux/tun_adapter.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/linux/unique_fd.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/device_packets.hpp"
#include "service/device/linux/tun_offload.hpp"

namespace veraro {
namespace {

constexpr const char* kTunPath = "/dev/net/tun";
// With a virtio-net header on every packet, so that the kernel may hand over
// TCP segments of up to 64 KiB (one read instead of dozens).
constexpr short kQueueFlags = IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE | IFF_VNET_HDR;
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
// The largest read: a header and a packet of 64 KiB.
constexpr std::size_t kLargestRead = kVirtioHeaderSize + 65535;

Error driverFailure(const std::string& what, int error) {
  return Error(Code::Driver, "TUN adapter").wrap(Error::fromErrno(what, error));
}

ifreq requestFor(const std::string& name) {
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  return request;
}

Result<UniqueFd> openTun() {
  UniqueFd fd(::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return fail(driverFailure(std::string("open ") + kTunPath, errno));
  }
  return fd;
}

// Attaches `fd` as a queue of the interface `name`, creating the interface
// when there is none.
Status attachQueue(int fd, const std::string& name) {
  ifreq request = requestFor(name);
  request.ifr_flags = kQueueFlags;
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    return fail(driverFailure("TUNSETIFF " + name, errno));
  }
  if (::ioctl(fd, TUNSETOFFLOAD, kOffloads) != 0) {
    return fail(driverFailure("TUNSETOFFLOAD " + name, errno));
  }
  return {};
}

// MTU 1500 and up; the interface's index.
Result<std::uint32_t> configureInterface(const std::string& name) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return fail(driverFailure("socket", errno));
  }
  ifreq request = requestFor(name);
  request.ifr_mtu = static_cast<int>(kDeviceMTU);
  if (::ioctl(socket.get(), SIOCSIFMTU, &request) != 0) {
    return fail(driverFailure("SIOCSIFMTU " + name, errno));
  }
  request = requestFor(name);
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return fail(driverFailure("SIOCGIFFLAGS " + name, errno));
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
    return fail(driverFailure("SIOCSIFFLAGS " + name, errno));
  }
  request = requestFor(name);
  if (::ioctl(socket.get(), SIOCGIFINDEX, &request) != 0 || request.ifr_ifindex <= 0) {
    return fail(driverFailure("SIOCGIFINDEX " + name, errno));
  }
  return static_cast<std::uint32_t>(request.ifr_ifindex);
}

// One connection attempt's queue on the adapter's interface.
class TunDevice final : public ServicePacketDevice {
 public:
  TunDevice(PacketDeviceInfo info, std::shared_ptr<TunAdapter::Shared> adapter, UniqueFd queue,
            UniqueFd wake)
      : info_(std::move(info)),
        adapter_(std::move(adapter)),
        queue_(std::move(queue)),
        wake_(std::move(wake)) {}

  ~TunDevice() override { (void)close(); }

  Status close() override {
    std::call_once(close_once_, [this] {
      // Wake a waiting reader first; the counter stays set, so every later
      // poll returns at once too.
      done_.store(true);
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t woken = ::write(wake_.get(), &one, sizeof one);
      // The reader leaves promptly and a writer finishes its one packet;
      // only then are their descriptors closed.
      const std::scoped_lock users(read_mu_, write_mu_);
      const std::scoped_lock lock(mu_);
      closed_.store(true);
      queue_.reset();
      wake_.reset();
    });
    return {};
  }

  [[nodiscard]] PacketDeviceInfo info() const override { return info_; }

  Status start() override {
    const std::scoped_lock lock(mu_);
    if (closed_.load() || done_.load()) {
      return fail(closedPipe());
    }
    if (started_.load()) {
      return {};
    }
    // Under the adapter's lock: the adapter is still open, so the queue
    // joins its interface instead of creating a new one of that name.
    const std::scoped_lock adapter(adapter_->mu);
    if (adapter_->fd < 0) {
      return fail(Code::Driver, "the TUN adapter " + adapter_->name + " is closed");
    }
    if (auto attached = attachQueue(queue_.get(), adapter_->name); !attached) {
      return attached;
    }
    started_.store(true);
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    return readPacket(buffer, ReadMode::Wait);
  }

  Result<std::size_t> readWaiting(std::span<std::uint8_t> buffer) override {
    return readPacket(buffer, ReadMode::WaitingOnly);
  }

  Result<std::size_t> write(std::span<const std::uint8_t> packet) override {
    if (auto checked = checkPacketToWrite(packet); !checked) {
      return fail(std::move(checked.error()));
    }
    // The writer's own lock, so that a write (which runs the packet through
    // the network stack) never holds up the reader.
    const std::scoped_lock writer(write_mu_);
    if (auto refused = refusal(); refused) {
      return fail(std::move(*refused));
    }
    // NOLINTBEGIN(cppcoreguidelines-pro-type-const-cast): writev only reads
    const std::array<iovec, 2> pieces{
        iovec{const_cast<std::uint8_t*>(kPlainVirtioHeader.data()), kPlainVirtioHeader.size()},
        iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    // NOLINTEND(cppcoreguidelines-pro-type-const-cast)
    const ssize_t count = ::writev(queue_.get(), pieces.data(), pieces.size());
    if (count < 0) {
      return fail(Error::fromErrno("write " + adapter_->name, errno));
    }
    if (static_cast<std::size_t>(count) != kVirtioHeaderSize + packet.size()) {
      return fail(Error::plain("write " + adapter_->name + ": short write"));
    }
    return packet.size();
  }

 private:
  enum class ReadMode {
    Wait,         // until a packet comes or the device closes
    WaitingOnly,  // 0 when no packet is queued
  };

  Result<std::size_t> readPacket(std::span<std::uint8_t> buffer, ReadMode mode) {
    const std::scoped_lock reader(read_mu_);
    if (auto usable = checkReadBuffer(buffer); !usable) {
      return fail(std::move(usable.error()));
    }
    const auto into = buffer.first(kDeviceMTU);
    // Under load packets are already queued: the descriptor is non-blocking,
    // so a read comes first and the poll only when the queue is empty, and
    // the packets of one read are handed out before the next.
    bool wait = false;
    for (;;) {
      if (auto refused = refusal(); refused) {
        return fail(std::move(*refused));
      }
      if (segmenter_.pending()) {
        auto taken = segmenter_.next(into);
        if (!taken) {
          return fail(std::move(taken.error()));
        }
        if (*taken == 0) {
          continue;
        }
        auto checked = checkReceivedPacket(into, *taken);
        if (!checked) {
          return fail(std::move(checked.error()));
        }
        if (*checked == ReceivedPacket::Deliver) {
          return *taken;
        }
        continue;
      }
      if (wait) {
        // The descriptors stay open while this reader holds read_mu_.
        std::array<pollfd, 2> waits{{{queue_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0) {
          if (errno == EINTR) {
            continue;
          }
          return fail(Error::fromErrno("poll " + adapter_->name, errno));
        }
        if (waits[1].revents != 0 || done_.load()) {
          return fail(closedPipe());
        }
      }
      if (received_.empty()) {
        received_.resize(kLargestRead);
      }
      const ssize_t count = ::read(queue_.get(), received_.data(), received_.size());
      if (count < 0) {
        const int error = errno;
        if (error == EAGAIN && mode == ReadMode::WaitingOnly) {
          return 0;
        }
        if (error == EAGAIN || error == EINTR) {
          wait = error == EAGAIN;  // nothing queued: wait for the next packet
          continue;
        }
        return fail(Error::fromErrno("read " + adapter_->name, error));
      }
      wait = false;
      if (auto loaded =
              segmenter_.load(std::span(received_).first(static_cast<std::size_t>(count)));
          !loaded) {
        return fail(std::move(loaded.error()));
      }
    }
  }

  // Lock-free: the reader and the writer ask on every packet.
  [[nodiscard]] std::optional<Error> refusal() const {
    if (closed_.load() || done_.load()) {
      return closedPipe();
    }
    if (!started_.load()) {
      return Error(Code::Driver, "the packet device has not been started");
    }
    return std::nullopt;
  }

  const PacketDeviceInfo info_;
  const std::shared_ptr<TunAdapter::Shared> adapter_;
  std::atomic<bool> done_{false};

  std::mutex read_mu_;   // one reader at a time; close() waits for it
  std::mutex write_mu_;  // one writer at a time; close() waits for it
  std::mutex mu_;        // start() and close(), and the descriptors' lifetime
  UniqueFd queue_;
  UniqueFd wake_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  // The reader's: the last read from the queue and the packets still in it.
  std::vector<std::uint8_t> received_;
  TunSegmenter segmenter_;
  std::once_flag close_once_;
};

}  // namespace

Result<std::unique_ptr<TunAdapter>> TunAdapter::open(std::string name) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return fail(Code::Config, "TUN adapter name \"" + name + "\"");
  }
  if (::if_nametoindex(name.c_str()) != 0) {
    return fail(Code::Driver, "an interface " + name + " exists that is not this service's");
  }
  auto fd = openTun();
  if (!fd) {
    return fail(std::move(fd.error()));
  }
  if (auto attached = attachQueue(fd->get(), name); !attached) {
    return fail(std::move(attached.error()));
  }
  // From here on, closing the descriptor removes the interface again.
  auto index = configureInterface(name);
  if (!index) {
    return fail(std::move(index.error()));
  }
  ifreq detach{};
  detach.ifr_flags = IFF_DETACH_QUEUE;
  if (::ioctl(fd->get(), TUNSETQUEUE, &detach) != 0) {
    return fail(driverFailure("TUNSETQUEUE " + name, errno));
  }
  PacketDeviceInfo info;
  info.mtu = static_cast<std::int64_t>(kDeviceMTU);
  info.interface_index = *index;
  info.interface_luid = linuxInterfaceLuid(*index);
  info.backend = "wintun";
  auto shared = std::make_shared<Shared>();
  shared->name = std::move(name);
  shared->fd = fd->release();
  return std::unique_ptr<TunAdapter>(new TunAdapter(std::move(info), std::move(shared)));
}

TunAdapter::~TunAdapter() {
  (void)close();
}

Result<std::unique_ptr<ServicePacketDevice>> TunAdapter::openDevice() {
  {
    const std::scoped_lock lock(shared_->mu);
    if (shared_->fd < 0) {
      return fail(Code::Driver, "the TUN adapter " + shared_->name + " is closed");
    }
  }
  auto queue = openTun();
  if (!queue) {
    return fail(std::move(queue.error()));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return fail(driverFailure("eventfd", errno));
  }
  return std::unique_ptr<ServicePacketDevice>(
      std::make_unique<TunDevice>(info_, shared_, std::move(*queue), std::move(wake)));
}

Status TunAdapter::close() {
  const std::scoped_lock lock(shared_->mu);
  if (shared_->fd >= 0) {
    ::close(shared_->fd);
    shared_->fd = -1;
  }
  return {};
}

}  // namespace veraro
