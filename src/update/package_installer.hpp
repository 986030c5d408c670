#pragma once

// The package installer seam: installs a verified release package and
// observes what is installed. Windows runs Windows Installer through fixed
// PowerShell scripts (windows/); Linux has a stand-in over a directory that
// plays the installed product (linux/), with a real signature check.

#include <filesystem>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "update/release.hpp"
#include "update/update_state.hpp"

namespace veraro {

enum class InstallOutcome {
  Installed,        // the package's version is installed and confirmed
  RestartRequired,  // installed, confirmed only after a restart
};

class PackageInstaller {
 public:
  PackageInstaller() = default;
  PackageInstaller(const PackageInstaller&) = delete;
  PackageInstaller& operator=(const PackageInstaller&) = delete;
  virtual ~PackageInstaller() = default;

  // Checks the package at `package` against `metadata` and the configured
  // publisher, then installs it. A package that fails a check is
  // Code::Trust and is never handed to the system's installer.
  virtual Result<InstallOutcome> install(const Context& ctx, const std::filesystem::path& package,
                                         const ReleaseMetadata& metadata) = 0;

  // Whether observe() is offered.
  [[nodiscard]] virtual bool canObserve() const = 0;
  // The installed version of the product and the current boot.
  virtual Result<InstallationObservation> observe(const Context& ctx) = 0;
};

// True when `config` pins a publisher (64 characters) and names a product
// code in braces: only then is there a package installer.
bool installerConfigured(const Config& config);

// The platform's package installer for `config`, or null when the
// configuration names none (see installerConfigured).
std::shared_ptr<PackageInstaller> nativeInstaller(const Config& config);

}  // namespace veraro
