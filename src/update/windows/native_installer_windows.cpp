/*
 * Yields the native package installer for a configuration; both paths return null.
 */
#include "update/package_installer.hpp"

namespace veraro {

std::shared_ptr<PackageInstaller> nativeInstaller(const Config& config) {
  if (!installerConfigured(config)) {
    return nullptr;
  }
  return nullptr;
}

}  // namespace veraro
