#pragma once

// The service executable's command line: "--build-info", or the three
// options -config, -state and -owner, each with a non-empty value.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/host/service_host.hpp"

namespace veraro {

inline constexpr std::string_view kServiceParametersRequired =
    "Service installation parameters are required.";

// The installation the options name; none when an option is missing or
// empty, another argument remains, or the parser cannot read them.
std::optional<ServiceInstallation> parseServiceCommandLine(const std::vector<std::string>& args);

// The entry point: the build information (exit 0), or the installation
// handed to `run`: exit 0 when it returns success, 1 with the error's user
// text on `err` when it fails, 2 with the parameters message when the
// command line is wrong.
int runServiceMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const std::function<Status(const ServiceInstallation&)>& run);

}  // namespace veraro
