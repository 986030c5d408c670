#pragma once

// The client updater of one user: checks the gateway's signed release,
// downloads and verifies its package, installs it through the package
// installer and confirms afterwards what is really installed, also after a
// crash or a reboot in the middle. Its state lives in `update-state.json` of
// the user's update directory; every operation holds the directory's lock
// file, so two processes of one user never update at once.
//
// The desktop calls status() from its UI task at any time, and check(),
// install() and recover() from its one background job.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "trust/directory_trust.hpp"
#include "update/package_installer.hpp"
#include "update/release.hpp"
#include "update/update_gateway.hpp"
#include "update/update_state.hpp"

namespace veraro {

// What the settings page shows.
struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::Idle;
  // A newer verified release is offered and may be installed now.
  bool available = false;
  // The offered release's version, else the version being installed, else
  // empty.
  std::string version;
  double progress = 0;  // share of the package downloaded, 0 to 1
  bool restart_required = false;

  // "idle", "available", ...
  [[nodiscard]] std::string_view word() const { return phaseWord(phase); }
  // "尚未检查", "发现新版本", ...
  [[nodiscard]] std::string_view text() const { return phaseText(phase); }
};

struct UpdaterOptions {
  std::shared_ptr<const Clock> clock = systemClock();
  // Called after every state save with the phase saved (tests end the
  // process there to replay a crash).
  std::function<void(UpdatePhase saved)> after_save{};
};

// The directory `updates` under the user's roaming VERARO folder
// (%APPDATA% on Windows; $XDG_CONFIG_HOME or ~/.config on Linux, or
// VERARO_UPDATE_DIR when set).
Result<std::filesystem::path> defaultUpdateDirectory();

class Updater {
 public:
  // Creates the directory (mode 0700) and loads the stored state under the
  // lock file. Another process holding the lock leaves the updater in phase
  // update_busy without an error. `installer` may be null (checking only).
  static Result<std::unique_ptr<Updater>> create(std::shared_ptr<UpdateGateway> gateway,
                                                 const std::filesystem::path& directory,
                                                 std::shared_ptr<PackageInstaller> installer,
                                                 UpdaterOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  [[nodiscard]] UpdateStatus status() const;

  // Asks the gateway for its release and offers it when it is newer.
  Status check(const Context& ctx);
  // Downloads, verifies and installs the offered release.
  Status install(const Context& ctx);
  // Resolves an install whose outcome is unknown or waits for a restart.
  Status recover(const Context& ctx);

 private:
  Updater(std::shared_ptr<UpdateGateway> gateway, std::filesystem::path directory,
          std::shared_ptr<PackageInstaller> installer, UpdaterOptions options);

  class Operation;
  struct Downloaded;
  Status beginOperationLocked();
  void endOperation();
  Status loadCommittedLocked();
  Status saveLocked();
  Status failToRecovery(Error cause);
  Error failDownload(Error cause);
  Result<InstallationObservation> observeBounded(const Context& ctx);
  Result<Downloaded> download(const Context& ctx, const SignedRelease& release,
                              const std::filesystem::path& package);

  const std::shared_ptr<UpdateGateway> gateway_;
  const Config config_;
  const std::filesystem::path dir_;
  const std::shared_ptr<PackageInstaller> installer_;
  const UpdaterOptions options_;

  mutable std::mutex mu_;
  UpdateState state_;
  UpdatePhase phase_ = UpdatePhase::Idle;
  std::optional<SignedRelease> offered_;
  bool busy_ = false;
  double progress_ = 0;
  bool stateKnown_ = false;
  bool transaction_ = false;
  std::optional<UpdateLock> lock_;
};

}  // namespace veraro
