#pragma once

// The Linux stand-in for Windows Installer: the same install and observe
// contract over a directory that plays the installed product. Before it
// "installs" a package it checks it for real: size and SHA-256 against the
// release, the Authenticode signature (osslsigncode, chained to the
// publisher CA), the signer certificate's SHA-256 against the configured
// pin, and the package's ProductCode (msiinfo).

#include <filesystem>
#include <memory>
#include <string>

#include "update/package_installer.hpp"

namespace veraro {

struct LinuxInstallerSettings {
  // Plays the installed product: `version` holds its version (absent: not
  // installed).
  std::filesystem::path product_dir;
  // The current boot's identifier.
  std::filesystem::path boot_id_file = "/proc/sys/kernel/random/boot_id";
  // The roots an Authenticode signature must chain to (PEM).
  std::filesystem::path trusted_ca_file = "/etc/ssl/certs/ca-certificates.crt";
  // osslsigncode and msiinfo; empty: found on PATH.
  std::filesystem::path osslsigncode = "osslsigncode";
  std::filesystem::path msiinfo = "msiinfo";
};

// The outcome the stand-in reports after an install, as Windows Installer's
// exit code would: a file `restart-required` in the product directory makes
// it answer "restart required" (tests put it there).
inline constexpr std::string_view kRestartMarker = "restart-required";
inline constexpr std::string_view kVersionFile = "version";

std::shared_ptr<PackageInstaller> newLinuxInstaller(const Config& config,
                                                    LinuxInstallerSettings settings);

// The checks of install() up to the point where Windows Installer would
// run: Code::Trust for any package that fails them.
Status verifyPackage(const Context& ctx, const Config& config,
                     const LinuxInstallerSettings& settings, const std::filesystem::path& package,
                     const ReleaseMetadata& metadata);

}  // namespace veraro
