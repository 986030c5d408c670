#pragma once

// The control tool's dispatch: build information, the access commands that
// installation scripts run, and the service commands.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"

namespace veraro {

inline constexpr std::string_view kControlUsage = "Usage: vpn-control.exe status|disconnect";

// Runs "status" or "disconnect" against the service: prints the result on
// `out` or the user text on `err`, and returns the exit code.
using ServiceCommand =
    std::function<int(std::string_view operation, std::ostream& out, std::ostream& err)>;

// The whole dispatch of the control tool; `args` excludes the program name.
// Returns the process exit code.
int runControl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const ServiceCommand& service, const AccessTrust& trust = AccessTrust::fromBuild());

}  // namespace veraro
