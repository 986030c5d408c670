/*
 * Wires the system's real Windows pieces into the portable openWindowsNetwork: a fresh
 * WindowsNetworkSystem and process runner per call, with the caller's protection passed on by
 * reference.
 */
#include "service/network/windows/windows_network_windows.hpp"

#include "service/network/windows/script_process_windows.hpp"
#include "service/network/windows/system_network_windows.hpp"
#include "service/network/windows_network.hpp"

namespace veraro {

Result<std::unique_ptr<DurableNetwork>> newWindowsNetwork(const std::filesystem::path& state_dir,
                                                          NetworkProtection& protection) {
  return openWindowsNetwork(state_dir, makeSystemWindowsNetwork(), makeSystemScriptProcess(),
                            protection);
}

}  // namespace veraro
