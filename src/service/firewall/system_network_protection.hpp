#pragma once

// The protection filters of the system the service runs on: WFP filters on
// Windows (for the running executable's application id), the nftables table
// on Linux.

#include <memory>

#include "base/error.hpp"
#include "service/firewall/network_protection.hpp"

namespace veraro {

Result<std::unique_ptr<NetworkProtection>> systemNetworkProtection();

}  // namespace veraro
