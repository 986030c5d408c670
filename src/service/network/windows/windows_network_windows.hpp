#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "service/firewall/network_protection.hpp"
#include "service/journal/durable_network.hpp"

namespace veraro {

// The durable network of the service on Windows (see openWindowsNetwork):
// the system's answers, CreateProcessW for the script, and `protection` (the
// WFP filters; it must outlive the network).
Result<std::unique_ptr<DurableNetwork>> newWindowsNetwork(const std::filesystem::path& state_dir,
                                                          NetworkProtection& protection);

}  // namespace veraro
