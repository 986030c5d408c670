#include "service/host/linux/linux_service_host.hpp"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "control/control_transport.hpp"
#include "control/linux/linux_accounts.hpp"
#include "service/device/driver_device.hpp"
#include "service/device/linux/tun_adapter.hpp"
#include "service/firewall/linux/nftables_protection.hpp"
#include "service/host/system_service.hpp"
#include "service/network/linux/linux_network_platform.hpp"

namespace veraro {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void closeDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

class TunServiceAdapter final : public ServiceAdapter {
 public:
  explicit TunServiceAdapter(std::unique_ptr<TunAdapter> adapter) : adapter_(std::move(adapter)) {}
  Result<std::unique_ptr<ServicePacketDevice>> openDevice() override {
    return adapter_->openDevice();
  }
  Status close() override { return adapter_->close(); }

 private:
  std::unique_ptr<TunAdapter> adapter_;
};

}  // namespace

LinuxServiceManager::LinuxServiceManager() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

LinuxServiceManager::~LinuxServiceManager() {
  // The signals stay blocked: one that comes from here to the end of the
  // process finds the stop already done and stays pending, instead of
  // ending the process with the signal's status before the result is told.
  stopWatcher();
}

Result<std::string> LinuxServiceManager::processUserSID() {
  return linux_accounts::sidForUid(::geteuid());
}

Status LinuxServiceManager::runDispatcher(std::string_view /*name*/,
                                          const std::function<void()>& service_main) {
  service_main();
  stopWatcher();
  return {};
}

Status LinuxServiceManager::registerHandler(std::string_view /*name*/,
                                            ServiceControlHandler handler) {
  stopWatcher();
  const sigset_t set = stopSignals();
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals_ < 0) {
    return fail(Error::fromErrno("signalfd", errno));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    const int error = errno;
    closeDescriptor(signals_);
    return fail(Error::fromErrno("eventfd", error));
  }
  watcher_ = std::jthread([signals = signals_, wake = wake_, handler = std::move(handler)] {
    for (;;) {
      std::array<pollfd, 2> fds{{{signals, POLLIN, 0}, {wake, POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        (void)handler(kControlStop);
      }
    }
  });
  return {};
}

void LinuxServiceManager::stopWatcher() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    watcher_.join();
  }
  closeDescriptor(signals_);
  closeDescriptor(wake_);
}

void LinuxServiceManager::setStatus(const ScmStatus& status) {
  if (status.State == kServiceRunning) {
    (void)notifyServiceManager("READY=1");
  } else if (status.State == kServiceStopPending && !stopping_told_) {
    // Once: a second stop only moves the checkpoint, which systemd has not.
    stopping_told_ = true;
    (void)notifyServiceManager("STOPPING=1");
  }
}

Status notifyServiceManager(std::string_view state) {
  const auto socketName = processEnvironment("NOTIFY_SOCKET");
  if (!socketName || socketName->empty()) {
    return {};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketName->size() >= sizeof address.sun_path ||
      (socketName->front() != '/' && socketName->front() != '@')) {
    return fail(Error::plain("NOTIFY_SOCKET is not a socket name"));
  }
  std::memcpy(address.sun_path, socketName->data(), socketName->size());
  if (socketName->front() == '@') {
    address.sun_path[0] = '\0';  // an abstract name
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return fail(Error::fromErrno("notify socket", errno));
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName->size());
  // Never waits: the stop control sends from the signal watcher, which a
  // full queue must not hold up.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int error = errno;
  ::close(fd);
  if (sent < 0) {
    return fail(Error::fromErrno("notify " + *socketName, error));
  }
  return {};
}

ServiceHostPlatform linuxServiceHostPlatform() {
  ServiceHostPlatform platform;
  auto protection = std::make_shared<NftablesProtection>();
  platform.open_network = [protection](const std::filesystem::path& state) {
    protection->keepBootTable(state / kBootProtectionFile);
    return openLinuxNetwork(state, *protection);
  };
  platform.open_adapter = []() -> Result<std::unique_ptr<ServiceAdapter>> {
    auto adapter = TunAdapter::open();
    if (!adapter) {
      return fail(adapter.error());
    }
    return std::make_unique<TunServiceAdapter>(std::move(*adapter));
  };
  platform.open_self_device = [clock = platform.clock] { return openPacketDevice(clock); };
  platform.environment = processEnvironment;
  platform.transport = makeSystemControlTransport();
  // The protection table lets only marked sockets reach the gateway.
  platform.gateway.prepare_socket = [](std::intptr_t fd) {
    return markGatewaySocket(static_cast<int>(fd));
  };
  // glibc returns only the top of a heap by itself; the pages a session
  // freed below live blocks stay with the process until a trim.
  platform.release_memory = [] { (void)::malloc_trim(0); };
  return platform;
}

namespace {

// The service idles most of its life: what a session allocated should go
// back to the system when it ends, not stay in per-thread arenas. Two arenas
// at most, and blocks of 64 KiB and more (the packet and record buffers)
// mapped on their own, so that freeing them returns them.
void keepIdleMemorySmall() {
  (void)::mallopt(M_ARENA_MAX, 2);
  (void)::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

}  // namespace

Status runLinuxVPNService(const ServiceInstallation& installation) {
  keepIdleMemorySmall();
  LinuxServiceManager manager;
  const ServiceHostPlatform platform = linuxServiceHostPlatform();
  return runVPNService(
      manager, [&](const Context& ctx) { return serveInstalledVPN(ctx, installation, platform); });
}

Status runSystemVPNService(const ServiceInstallation& installation) {
  return runLinuxVPNService(installation);
}

}  // namespace veraro
