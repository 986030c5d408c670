#pragma once

// The service proper: the ordered start-up (installation directory, durable
// network, configuration, packet driver backend, adapter, recovery of a
// pending journal, controller) and then the control channel until the
// service context ends. What differs per system comes in through
// ServiceHostPlatform.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"
#include "gateway/gateway_session.hpp"
#include "service/device/packet_device.hpp"
#include "service/host/service_sessions.hpp"
#include "service/journal/durable_network.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {

// The service's command line.
struct ServiceInstallation {
  std::filesystem::path config;  // client.json; its directory is the installation directory
  std::filesystem::path state;   // the state directory
  std::string owner;             // the desktop owner's SID
};

// The packet adapter of the "wintun" backend, open from start-up until the
// service stops.
class ServiceAdapter {
 public:
  ServiceAdapter() = default;
  ServiceAdapter(const ServiceAdapter&) = delete;
  ServiceAdapter& operator=(const ServiceAdapter&) = delete;
  virtual ~ServiceAdapter() = default;

  // The device for one connection attempt.
  virtual Result<std::unique_ptr<ServicePacketDevice>> openDevice() = 0;
  virtual Status close() = 0;
};

// What the start-up takes from the system it runs on.
struct ServiceHostPlatform {
  // The trust check of the installation directory.
  std::function<Status(const std::filesystem::path&)> check_directory = validateServiceDirectory;
  // Opens the durable network on the state directory.
  std::function<Result<std::unique_ptr<DurableNetwork>>(const std::filesystem::path& state)>
      open_network;
  // Opens the adapter of backend "wintun".
  std::function<Result<std::unique_ptr<ServiceAdapter>>()> open_adapter;
  // The device factory of backend "self".
  IPDeviceFactory open_self_device;
  EnvironmentReader environment = processEnvironment;
  // The control channel's endpoint.
  std::shared_ptr<ControlTransport> transport;
  ServeOptions serve{};
  // The gateway client's environment; its trust verifies every
  // configuration load.
  ClientEnvironment gateway{};
  std::shared_ptr<const Clock> clock = systemClock();
  // Gives the memory a finished session freed back to the system, where the
  // allocator keeps it otherwise; may be empty.
  std::function<void()> release_memory;
};

// Runs the service until `ctx` ends: the trust check of the installation
// directory (its failure returned as it is), then the start-up stages in
// order, then the control channel. A failure after the trust check that
// is not the cancellation of `ctx` (nor wraps it) writes startup-diagnostic.json, naming the stage
// it happened in, to the installation directory (best effort). On the way out the controller is
// stopped and waited for (the protection and the journal stay), then the adapter and the durable
// network are closed.
Status serveInstalledVPN(const Context& ctx, const ServiceInstallation& installation,
                         const ServiceHostPlatform& platform);

}  // namespace veraro
