#pragma once

// The Windows package installer: Windows Installer driven through fixed
// PowerShell scripts (package/update-*.ps1, embedded at build time) and
// msiexec, every program run from the system directory. The rules live
// here, portable; the seam InstallerSystem runs the programs and holds the
// package (windows/ for the system, a fake in tests).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "update/package_installer.hpp"

namespace veraro {

// The scripts' bytes (UTF-8 with a byte-order mark, CRLF line ends).
std::string_view updateSeamsScript();
std::string_view updateVerifyScript();
std::string_view updateObserveScript();
std::string_view updateConfirmScript();

// The text given to powershell.exe -Command for a step: the seams, then the
// step script, without byte-order marks.
std::string updateCommand(std::string_view step);

inline constexpr std::size_t kInstallerOutputLimit = 65536;

struct ProgramRun {
  std::uint32_t exit_code = 0;
  std::string output;  // standard output, at most kInstallerOutputLimit bytes
};

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// A package held open for reading with read-only sharing: nobody can change
// or replace it until it is released (destroyed).
class HeldPackage {
 public:
  HeldPackage() = default;
  HeldPackage(const HeldPackage&) = delete;
  HeldPackage& operator=(const HeldPackage&) = delete;
  virtual ~HeldPackage() = default;
  // The file's size and the lower-case hexadecimal SHA-256 of at most
  // `limit` bytes read from the held handle.
  virtual Result<std::pair<std::uint64_t, std::string>> measure(std::uint64_t limit) = 0;
};

class InstallerSystem {
 public:
  InstallerSystem() = default;
  InstallerSystem(const InstallerSystem&) = delete;
  InstallerSystem& operator=(const InstallerSystem&) = delete;
  virtual ~InstallerSystem() = default;

  // GetSystemDirectoryW; its failure is Code::Config.
  virtual Result<std::filesystem::path> systemDirectory() = 0;
  // Runs `program` (a full path) with `arguments`, its window hidden, with
  // the process environment plus `environment`, to its end (killed when
  // `ctx` ends); standard output collected.
  virtual Result<ProgramRun> run(const Context& ctx, const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments,
                                 const EnvironmentVariables& environment) = 0;
  // Opens `package` for reading with read-only sharing, not following
  // links; anything but a regular file fails.
  virtual Result<std::unique_ptr<HeldPackage>> holdPackage(
      const std::filesystem::path& package) = 0;
};

std::shared_ptr<PackageInstaller> newWindowsInstaller(const Config& config,
                                                      std::shared_ptr<InstallerSystem> system);

// The system's InstallerSystem (windows/ only).
std::shared_ptr<InstallerSystem> windowsInstallerSystem();

}  // namespace veraro
