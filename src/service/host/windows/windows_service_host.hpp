#pragma once

// The service under the Windows service control manager: the dispatcher,
// the control handler and the status reports, and the start-up platform of
// Windows (the WFP protection and the network script, the Wintun adapter or
// the self driver, the control pipe).

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/host/service_host.hpp"
#include "service/host/service_manager.hpp"

namespace veraro {

// advapi32's service functions. One instance runs the dispatcher at a time
// in a process: the dispatcher's callbacks carry no context of their own.
class WindowsServiceManager final : public ServiceManager {
 public:
  Result<std::string> processUserSID() override;
  // StartServiceCtrlDispatcherW with one service, `name`, whose service
  // function calls `service_main`.
  Status runDispatcher(std::string_view name, const std::function<void()>& service_main) override;
  // RegisterServiceCtrlHandlerExW without a context value.
  Status registerHandler(std::string_view name, ServiceControlHandler handler) override;
  // SetServiceStatus.
  void setStatus(const ScmStatus& status) override;

  // For the dispatcher's callbacks.
  void callServiceMain() const;
  std::uint32_t callHandler(std::uint32_t control) const;

 private:
  const std::function<void()>* service_main_ = nullptr;
  ServiceControlHandler handler_;
  void* status_handle_ = nullptr;  // SERVICE_STATUS_HANDLE
};

// The start-up platform of the Windows service.
ServiceHostPlatform windowsServiceHostPlatform();

// The account check, the dispatcher and the service function running
// serveInstalledVPN on the Windows platform.
Status runWindowsVPNService(const ServiceInstallation& installation);

}  // namespace veraro
