#pragma once

// The control tool's access commands, which installation scripts run.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.hpp"

namespace veraro {

// "verify-access profile" and "prepare-access profile output [existing]".
// `args` excludes the program name and args[0] names the command. A wrong
// number of arguments fails as an invalid configuration without touching any
// file.
int runAccessCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const AccessTrust& trust = AccessTrust::fromBuild());

}  // namespace veraro
