#pragma once

// What the Windows network platform asks of the system besides running the
// script: the account the service runs under, the system directory, the
// trust check of the state directory, what lies at the script's path, and
// the interface index of an adapter's LUID. windows/ holds the system's
// answers; the rules that use them (windows_network.hpp) are portable code.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace veraro {

// What lies at a path, looked at without following links.
enum class PathEntry : std::uint8_t { Missing, RegularFile, Other };

class WindowsNetworkSystem {
 public:
  WindowsNetworkSystem() = default;
  WindowsNetworkSystem(const WindowsNetworkSystem&) = delete;
  WindowsNetworkSystem& operator=(const WindowsNetworkSystem&) = delete;
  virtual ~WindowsNetworkSystem() = default;

  // The user SID of the own process, as text.
  virtual Result<std::string> processSID() = 0;
  // The system directory; a failure is Code::Config joined with the cause.
  virtual Result<std::filesystem::path> systemDirectory() = 0;
  // The directory trust check of the service's state directory.
  virtual Status validateStateDirectory(const std::filesystem::path& dir) = 0;
  virtual Result<PathEntry> pathEntry(const std::filesystem::path& path) = 0;
  // The current interface index of the adapter with `luid`.
  virtual Result<std::uint32_t> interfaceIndex(std::uint64_t luid) = 0;
};

}  // namespace veraro
