#pragma once

// The service on Linux: a foreground process standing in for the service
// control manager. Root stands for LocalSystem; SIGTERM and SIGINT are the
// stop control; "running" and "stop pending" are told to systemd through
// its notify socket when NOTIFY_SOCKET is set; the exit status carries the
// result. The adapter is the TUN interface veraro0, the protection the
// nftables table, and every gateway connection carries the socket mark that
// table lets through.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "service/host/service_host.hpp"
#include "service/host/service_manager.hpp"

namespace veraro {

class LinuxServiceManager final : public ServiceManager {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread
  // it starts later, so that only the handler's watcher takes them. Make it
  // before any other thread. They stay blocked for the rest of the process:
  // a stop that comes once the service has stopped is ignored.
  LinuxServiceManager();
  ~LinuxServiceManager() override;

  Result<std::string> processUserSID() override;
  // Runs `service_main` on the calling thread.
  Status runDispatcher(std::string_view name, const std::function<void()>& service_main) override;
  // Starts a thread that calls `handler` with the stop control for each
  // SIGTERM or SIGINT.
  Status registerHandler(std::string_view name, ServiceControlHandler handler) override;
  // "READY=1" for running, "STOPPING=1" for the first stop pending.
  void setStatus(const ScmStatus& status) override;

 private:
  void stopWatcher();

  int signals_ = -1;            // signalfd of SIGTERM and SIGINT
  int wake_ = -1;               // eventfd that ends the watcher
  bool stopping_told_ = false;  // "STOPPING=1" sent (under the status lock)
  std::jthread watcher_;
};

// Sends `state` ("READY=1", ...) to the datagram socket NOTIFY_SOCKET names
// (a path, or "@" and an abstract name); nothing when it is unset. Never
// waits for room on the socket: a full queue fails the send.
Status notifyServiceManager(std::string_view state);

// The start-up platform of the Linux service.
ServiceHostPlatform linuxServiceHostPlatform();

// runVPNService with the Linux manager and serveInstalledVPN on the Linux
// platform.
Status runLinuxVPNService(const ServiceInstallation& installation);

}  // namespace veraro
