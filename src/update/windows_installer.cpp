/*
 * Installs and observes a Windows Installer package through an InstallerSystem that runs programs
 * and holds files. An install first holds the package open and checks its size and SHA-256 against
 * the release metadata. It then has a PowerShell verify script approve it, runs msiexec, and has a
 * confirm script report the installed version, which must match the metadata. Each PowerShell run
 * gets the shared seams script followed by one step script, with values passed as environment
 * variables rather than in the command text. Failures before msiexec are Code::Trust; from msiexec
 * on they are Code::Recovery.
 */
#include "update/windows_installer.hpp"

#include "base/json.hpp"

namespace veraro {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::uint32_t kRestartRequired = 3010;  // ERROR_SUCCESS_REBOOT_REQUIRED
constexpr std::uint32_t kRestartStarted = 1641;   // ERROR_SUCCESS_REBOOT_INITIATED

// Strips a single leading UTF-8 byte-order mark, if present.
std::string_view withoutMark(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

// Strips spaces, tabs, CR and LF at both ends, so " 1.2\r\n" gives "1.2". Text that is all
// whitespace gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The confirm script's JSON; only its "version" field is read.
struct Confirmation {
  std::string version;
  static constexpr auto kJsonFields =
      std::make_tuple(json::field("version", &Confirmation::version));
};

class WindowsInstaller final : public PackageInstaller {
 public:
  WindowsInstaller(Config config, std::shared_ptr<InstallerSystem> system)
      : config_(std::move(config)), system_(std::move(system)) {}

  Result<InstallOutcome> install(const Context& ctx, const std::filesystem::path& package,
                                 const ReleaseMetadata& metadata) override {
    if (ctx.done()) {
      return fail(*ctx.err());
    }
    // The held package lives until install returns, so the file measured and verified is the same
    // file msiexec installs.
    auto held = system_->holdPackage(package);
    if (!held) {
      return fail(Error(Code::Trust, "open the package").wrap(held.error()));
    }
    const auto size = static_cast<std::uint64_t>(metadata.size);
    // The limit is one past the published size (1001 bytes for 1000). A longer file therefore
    // cannot pass by hashing only its first published-size bytes.
    auto measured = (*held)->measure(size + 1);
    if (!measured || measured->first != size || measured->second != metadata.sha256) {
      return fail(Code::Trust, "the package is not the published one");
    }
    auto verified = powershell(ctx, updateCommand(updateVerifyScript()),
                               {{"ZEL_UPDATE_PRODUCT", config_.msi_product_code},
                                {"ZEL_UPDATE_PACKAGE", package.string()},
                                {"ZEL_UPDATE_PUBLISHER", config_.publisher_sha256}});
    if (!verified) {
      return fail(Error(Code::Trust, "check the package").wrap(verified.error()));
    }
    if (verified->exit_code != 0) {
      return fail(Code::Trust, "the package check refused it (exit " +
                                   std::to_string(verified->exit_code) + ")");
    }
    auto directory = system_->systemDirectory();
    if (!directory) {
      return fail(directory.error());
    }
    // /passive shows progress without prompts, and /norestart leaves any reboot to the caller.
    auto installed = system_->run(ctx, *directory / "msiexec.exe",
                                  {"/i", package.string(), "/passive", "/norestart"}, {});
    if (!installed) {
      return fail(Error(Code::Recovery, "run msiexec").wrap(installed.error()));
    }
    // Both restart codes return before the confirm step, so a pending restart is never confirmed
    // here.
    if (installed->exit_code == kRestartRequired || installed->exit_code == kRestartStarted) {
      return InstallOutcome::RestartRequired;
    }
    if (installed->exit_code != 0) {
      return fail(Code::Recovery,
                  "msiexec failed (exit " + std::to_string(installed->exit_code) + ")");
    }
    auto confirmed = powershell(ctx, updateCommand(updateConfirmScript()),
                                {{"ZEL_UPDATE_PRODUCT", config_.msi_product_code}});
    if (!confirmed || confirmed->exit_code != 0) {
      return fail(Code::Recovery, "the install could not be confirmed");
    }
    Confirmation confirmation;
    // The version must equal the metadata's exactly once whitespace is trimmed; JSON that fails to
    // decode also fails here.
    if (!json::decodeJSON(confirmed->output, kInstallerOutputLimit, confirmation) ||
        trimmed(confirmation.version) != metadata.version) {
      return fail(Code::Recovery, "the installed version is not the package's");
    }
    return InstallOutcome::Installed;
  }

  [[nodiscard]] bool canObserve() const override { return true; }

  Result<InstallationObservation> observe(const Context& ctx) override {
    auto observed = powershell(ctx, updateCommand(updateObserveScript()),
                               {{"ZEL_UPDATE_PRODUCT", config_.msi_product_code}});
    if (!observed) {
      return fail(Error(Code::Recovery, "observe the installation").wrap(observed.error()));
    }
    if (observed->exit_code != 0) {
      return fail(Code::Recovery, "observing the installation failed (exit " +
                                      std::to_string(observed->exit_code) + ")");
    }
    InstallationObservation observation;
    // Output must decode within kInstallerOutputLimit and also pass validObservation.
    if (!json::decodeJSON(observed->output, kInstallerOutputLimit, observation) ||
        !validObservation(observation)) {
      return fail(Code::Recovery, "the installation observation is invalid");
    }
    return observation;
  }

 private:
  // Runs the system's Windows PowerShell by full path, with profiles and prompts disabled, and
  // passes the whole script text after -Command.
  Result<ProgramRun> powershell(const Context& ctx, const std::string& command,
                                const EnvironmentVariables& environment) {
    auto directory = system_->systemDirectory();
    if (!directory) {
      return fail(directory.error());
    }
    return system_->run(ctx, *directory / "WindowsPowerShell" / "v1.0" / "powershell.exe",
                        {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", command},
                        environment);
  }

  const Config config_;
  const std::shared_ptr<InstallerSystem> system_;
};

}  // namespace

// Joins the seams script and the step script with CRLF, matching the scripts' own line ends.
std::string updateCommand(std::string_view step) {
  std::string command(withoutMark(updateSeamsScript()));
  command += "\r\n";
  command += withoutMark(step);
  return command;
}

// The configuration is copied into the installer; the system is shared.
std::shared_ptr<PackageInstaller> newWindowsInstaller(const Config& config,
                                                      std::shared_ptr<InstallerSystem> system) {
  return std::make_shared<WindowsInstaller>(config, std::move(system));
}

}  // namespace veraro
