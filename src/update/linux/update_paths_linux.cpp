/*
 * Picks the Linux update directory and the directory that plays the installed product. It takes
 * them from VERARO_* environment variables first, then from XDG locations with a fallback under
 * HOME, and builds the Linux installer from the result.
 */
#include <cstdlib>

#include "update/linux/linux_installer.hpp"
#include "update/updater.hpp"

namespace veraro {
namespace {

std::optional<std::filesystem::path> environmentPath(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read at start-up
  // An unset variable and an empty one are treated alike, so VAR="" falls through to the next
  // source.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

// Example: with XDG_CONFIG_HOME unset and HOME=/home/u, the result is /home/u/.config.
std::optional<std::filesystem::path> dataHome(const char* xdg, const char* fallback) {
  if (auto dir = environmentPath(xdg)) {
    return dir;
  }
  if (auto home = environmentPath("HOME")) {
    return *home / fallback;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> defaultUpdateDirectory() {
  if (auto dir = environmentPath("VERARO_UPDATE_DIR")) {
    return *dir;
  }
  auto base = dataHome("XDG_CONFIG_HOME", ".config");
  if (!base) {
    // Neither VERARO_UPDATE_DIR nor the XDG variable nor HOME gave a directory.
    return fail(Code::Config, "no home directory for the update directory");
  }
  return *base / "VERARO" / "updates";
}

std::shared_ptr<PackageInstaller> nativeInstaller(const Config& config) {
  // The result is null without a configured publisher and product code, and null when no product
  // directory can be found.
  if (!installerConfigured(config)) {
    return nullptr;
  }
  LinuxInstallerSettings settings;
  if (auto dir = environmentPath("VERARO_UPDATE_PRODUCT_DIR")) {
    settings.product_dir = *dir;
  } else if (auto base = dataHome("XDG_DATA_HOME", ".local/share")) {
    settings.product_dir = *base / "VERARO" / "installed-product";
  } else {
    return nullptr;
  }
  // VERARO_UPDATE_PUBLISHER_CA replaces the system CA bundle as the roots for the signature chain.
  if (auto ca = environmentPath("VERARO_UPDATE_PUBLISHER_CA")) {
    settings.trusted_ca_file = *ca;
  }
  return newLinuxInstaller(config, std::move(settings));
}

}  // namespace veraro
