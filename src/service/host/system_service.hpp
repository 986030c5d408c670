#pragma once

// The installed service on the system it runs on: the service manager and
// the start-up platform of Windows, or their Linux stand-ins.

#include "base/error.hpp"
#include "service/host/service_host.hpp"

namespace veraro {

// Runs the service for `installation` until it is stopped.
Status runSystemVPNService(const ServiceInstallation& installation);

}  // namespace veraro
