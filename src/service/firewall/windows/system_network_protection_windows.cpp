#include "base/process.hpp"
#include "service/firewall/system_network_protection.hpp"
#include "service/firewall/windows/wfp_protection.hpp"

namespace veraro {

Result<std::unique_ptr<NetworkProtection>> systemNetworkProtection() {
  // The gateway permit names the service's own executable.
  auto executable = currentExecutablePath();
  if (!executable) {
    return fail(executable.error());
  }
  return std::make_unique<WfpProtection>(systemWfp(), *std::move(executable));
}

}  // namespace veraro
