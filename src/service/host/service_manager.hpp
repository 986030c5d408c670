#pragma once

// The service under the service manager: the account check, the dispatcher,
// the service function that reports "running", runs the service and reports
// "stopped", and the control handler that turns a stop or shutdown into the
// cancellation of the service context. The manager itself comes in through
// ServiceManager: the service control manager on Windows, the foreground
// process with signals and systemd's notify socket on Linux, a fake in
// tests.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace veraro {

inline constexpr std::uint32_t kServiceOwnProcess = 0x10;
// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
// Controls, and the accepted-controls bits of stop and shutdown.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;
// What the handler and the service report.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;
inline constexpr std::uint32_t kStopWaitHintMs = 30000;

// The service manager's status record, its fields in the manager's order.
struct ScmStatus {
  std::uint32_t Kind = kServiceOwnProcess;
  std::uint32_t State = kServiceStartPending;
  std::uint32_t Accepts = 0;
  std::uint32_t Win32Exit = 0;
  std::uint32_t ServiceExit = 0;
  std::uint32_t Checkpoint = 0;
  std::uint32_t WaitHint = kStopWaitHintMs;

  friend bool operator==(const ScmStatus&, const ScmStatus&) = default;
};

// Called by the manager with a control code; returns the manager's answer.
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

class ServiceManager {
 public:
  ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  virtual ~ServiceManager() = default;

  // The SID of the process's token user.
  virtual Result<std::string> processUserSID() = 0;
  // Connects to the dispatcher, which calls `service_main` for the service
  // `name`; returns once the service has stopped, or the dispatcher's own
  // failure.
  virtual Status runDispatcher(std::string_view name,
                               const std::function<void()>& service_main) = 0;
  // Registers the control handler of the service `name`. The handler stays
  // callable until runDispatcher returns.
  virtual Status registerHandler(std::string_view name, ServiceControlHandler handler) = 0;
  // Reports the status; a failure to report has no remedy and is not
  // returned.
  virtual void setStatus(const ScmStatus& status) = 0;
};

// True when `ctx` is done and `error` is its cause, or wraps it: a failure
// that only tells of the stop, not a real one that merely met it.
bool endedByStop(const Context& ctx, const Error& error);

// Runs the service "VERARO": the process must run as LocalSystem
// ("S-1-5-18", else Code::Denied); then the dispatcher runs the service
// function, which calls `serve` with the service context. Returns the
// service function's error (also the handler registration's; none when
// `serve` failed with the stop's cancellation or an error wrapping it), or
// the dispatcher's.
//
// Status reports: "running" (accepting stop and shutdown) as soon as the
// handler is registered, before `serve` starts; "stop pending" (checkpoint
// + 1, wait hint 30 s) on stop or shutdown, which cancels the service
// context; "stopped" when `serve` returned, with Win32Exit 1066 and
// ServiceExit 1 when it failed with anything but the stop's cancellation (a
// real failure that met a stop counts). One lock guards the record and every
// report; once "stopped" is reported, controls are answered and nothing more
// is reported. A failed registration reports nothing.
Status runVPNService(ServiceManager& manager, const std::function<Status(const Context&)>& serve);

}  // namespace veraro
