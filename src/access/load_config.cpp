/*
 * Loads a configuration through loadConfigUnverified, then rejects it unless validateAccess
 * accepts it against its signed profile, returning the first failure.
 */
#include "access/load_config.hpp"

#include "access/access.hpp"

namespace veraro {

Result<Config> loadConfig(const std::filesystem::path& path, const AccessTrust& trust) {
  auto config = loadConfigUnverified(path);
  if (!config) {
    return config;
  }
  if (auto trusted = validateAccess(*config, trust); !trusted) {
    return std::unexpected(trusted.error());
  }
  return config;
}

}  // namespace veraro
