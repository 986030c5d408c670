#pragma once

#include <memory>

#include "service/network/windows_network_system.hpp"

namespace veraro {

// The system's answers for the Windows network platform (Windows only).
std::unique_ptr<WindowsNetworkSystem> makeSystemWindowsNetwork();

}  // namespace veraro
