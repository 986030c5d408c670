#include "access/load_config.hpp"

#include "access/access.hpp"

namespace veraro {

Result<Config> loadConfig(const std::filesystem::path& path) {
  auto config = loadConfigUnverified(path);
  if (!config) {
    return config;
  }
  if (auto trusted = validateAccess(*config); !trusted) {
    return std::unexpected(trusted.error());
  }
  return config;
}

}  // namespace veraro
