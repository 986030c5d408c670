/*
 * Connects the service to the Windows service control manager and builds its Windows start-up
 * platform. runDispatcher publishes the manager in g_running, so the plain-function thunks that
 * Windows calls can reach the stored service function and control handler; it clears the slot when
 * the dispatcher returns. registerHandler stores the handler and the status handle that setStatus
 * then reports through, so it has to succeed before any status report means anything.
 * windowsServiceHostPlatform fills the platform with factories for network protection, the Wintun
 * adapter, the packet device, the environment and the control transport, and runSystemVPNService
 * runs serveInstalledVPN through runVPNService with a manager on its own stack.
 */
#include "service/host/windows/windows_service_host.hpp"

#include <windows.h>

#include <atomic>
#include <memory>
#include <utility>

#include "control/accounts.hpp"
#include "control/control_transport.hpp"
#include "service/device/driver_device.hpp"
#include "service/device/wintun_adapter.hpp"
#include "service/firewall/system_network_protection.hpp"
#include "service/host/system_service.hpp"
#include "service/network/windows/windows_network_windows.hpp"

namespace veraro {
namespace {

// The manager whose dispatcher runs; the callbacks find it here.
std::atomic<WindowsServiceManager*> g_running{nullptr};

std::wstring serviceNameW(std::string_view name) {
  return std::wstring(name.begin(), name.end());  // ASCII
}

// Windows calls this on the service thread with no context of its own; argc and argv are ignored,
// and with no published manager it does nothing.
VOID WINAPI serviceMainThunk(DWORD /*argc*/, LPWSTR* /*argv*/) {
  if (const WindowsServiceManager* manager = g_running.load()) {
    manager->callServiceMain();
  }
}

// Answers ERROR_CALL_NOT_IMPLEMENTED when no manager is published, the same answer callHandler
// gives without a handler.
DWORD WINAPI controlHandlerThunk(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                                 LPVOID /*context*/) {
  if (const WindowsServiceManager* manager = g_running.load()) {
    return manager->callHandler(control);
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// Owns the Wintun adapter and exposes it through the ServiceAdapter interface: opening a device
// and closing both go straight to the adapter.
class WintunServiceAdapter final : public ServiceAdapter {
 public:
  explicit WintunServiceAdapter(std::unique_ptr<WintunAdapter> adapter)
      : adapter_(std::move(adapter)) {}
  Result<std::unique_ptr<ServicePacketDevice>> openDevice() override { return adapter_->open(); }
  Status close() override { return adapter_->close(); }

 private:
  std::unique_ptr<WintunAdapter> adapter_;
};

}  // namespace

Result<std::string> WindowsServiceManager::processUserSID() {
  return processSID(::GetCurrentProcessId());
}

Status WindowsServiceManager::runDispatcher(std::string_view name,
                                            const std::function<void()>& service_main) {
  WindowsServiceManager* expected = nullptr;
  // Claims the single slot atomically, so a second runDispatcher in the process fails without
  // disturbing the manager that already runs.
  if (!g_running.compare_exchange_strong(expected, this)) {
    return fail(Error::plain("a service dispatcher already runs in this process"));
  }
  // Only the address is kept: the caller's function stays alive because this call does not return
  // until the dispatcher has returned, and the pointer is cleared right after.
  service_main_ = &service_main;
  std::wstring wide = serviceNameW(name);
  // The table ends with a null entry; `wide` backs the name and lives until this function returns,
  // which covers the whole dispatcher call.
  SERVICE_TABLE_ENTRYW table[] = {{wide.data(), &serviceMainThunk}, {nullptr, nullptr}};
  const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
  // Read straight after the call, before the cleanup below runs.
  const DWORD error = ::GetLastError();
  // Cleared on success and on failure alike, so a later runDispatcher can claim the slot again.
  g_running.store(nullptr);
  service_main_ = nullptr;
  if (dispatched == FALSE) {
    return fail(Error::fromWindows("StartServiceCtrlDispatcherW", error));
  }
  return {};
}

Status WindowsServiceManager::registerHandler(std::string_view name,
                                              ServiceControlHandler handler) {
  // Stored before registering, so a control that arrives as soon as registration returns finds the
  // handler.
  handler_ = std::move(handler);
  const std::wstring wide = serviceNameW(name);
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(wide.c_str(), &controlHandlerThunk, nullptr);
  if (handle == nullptr) {
    return fail(Error::fromWindows("RegisterServiceCtrlHandlerExW", ::GetLastError()));
  }
  status_handle_ = handle;
  return {};
}

// Copies each field one to one; the result of SetServiceStatus is ignored, and the handle stays
// null until registerHandler has succeeded.
void WindowsServiceManager::setStatus(const ScmStatus& status) {
  SERVICE_STATUS record{};
  record.dwServiceType = status.Kind;
  record.dwCurrentState = status.State;
  record.dwControlsAccepted = status.Accepts;
  record.dwWin32ExitCode = status.Win32Exit;
  record.dwServiceSpecificExitCode = status.ServiceExit;
  record.dwCheckPoint = status.Checkpoint;
  record.dwWaitHint = status.WaitHint;
  (void)::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(status_handle_), &record);
}

void WindowsServiceManager::callServiceMain() const {
  if (service_main_ != nullptr) {
    (*service_main_)();
  }
}

std::uint32_t WindowsServiceManager::callHandler(std::uint32_t control) const {
  return handler_ ? handler_(control) : kErrorCallNotImplemented;
}

ServiceHostPlatform windowsServiceHostPlatform() {
  ServiceHostPlatform platform;
  // The filters must outlive the durable network that uses them.
  auto protection = std::make_shared<std::unique_ptr<NetworkProtection>>();
  platform.open_network =
      [protection](const std::filesystem::path& state) -> Result<std::unique_ptr<DurableNetwork>> {
    auto opened = systemNetworkProtection();
    if (!opened) {
      return fail(Error(Code::NetworkRecovery, "network protection").wrap(opened.error()));
    }
    *protection = std::move(*opened);
    return newWindowsNetwork(state, **protection);
  };
  // The clock is copied from the platform as it stands at this point, for both device factories.
  platform.open_adapter = [clock = platform.clock]() -> Result<std::unique_ptr<ServiceAdapter>> {
    auto adapter = openWintunAdapter(clock);
    if (!adapter) {
      return fail(adapter.error());
    }
    return std::make_unique<WintunServiceAdapter>(std::move(*adapter));
  };
  platform.open_self_device = [clock = platform.clock] { return openPacketDevice(clock); };
  platform.environment = processEnvironment;
  platform.transport = makeSystemControlTransport();
  return platform;
}

Status runWindowsVPNService(const ServiceInstallation& installation) {
  WindowsServiceManager manager;
  const ServiceHostPlatform platform = windowsServiceHostPlatform();
  return runVPNService(
      manager, [&](const Context& ctx) { return serveInstalledVPN(ctx, installation, platform); });
}

Status runSystemVPNService(const ServiceInstallation& installation) {
  return runWindowsVPNService(installation);
}

}  // namespace veraro
