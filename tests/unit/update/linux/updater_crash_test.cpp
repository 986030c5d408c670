// An install interrupted by the end of the process after each of its state
// saves: a child process runs check and install and exits right after the
// k-th save; a new updater on the same directory then finds the state
// that save left and recovery resolves it as the boot id and the installed
// version say.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/fake_update.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "update/updater.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

class UpdaterCrashTest : public ::testing::Test {
 protected:
  UpdaterCrashTest() {
    Config config;
    config.product = "vpn";
    config.release_public_key = key_.publicKeyBase64();
    config.installed_version = "1.0.0";
    config.installed_sequence = 1;
    gateway_ = std::make_shared<testing::FakeUpdateGateway>(config);
    gateway_->package = "package";
    ReleaseMetadata m{"vpn",
                      "stable",
                      "1.1.0",
                      "windows",
                      "amd64",
                      2,
                      Time::fromSystem(clock_->now() + std::chrono::hours(24)),
                      testing::sha256Hex("package"),
                      7};
    gateway_->release = key_.sign(m);
  }

  // Runs check and install in a child that ends right after save number
  // `stop` (counted from 1); true when it ended there.
  bool crashAfterSave(int stop, InstallOutcome outcome) {
    const pid_t child = fork();
    if (child == 0) {
      int saves = 0;
      UpdaterOptions options;
      options.clock = clock_;
      options.after_save = [&](UpdatePhase) {
        if (++saves == stop) {
          _exit(42);
        }
      };
      auto installer = std::make_shared<testing::FakeInstaller>();
      installer->outcome = outcome;
      installer->observation = {"1.0.0", "boot-1"};
      auto updater = Updater::create(gateway_, dir_, installer, options);
      if (updater) {
        (void)(*updater)->check(Context::background());
        (void)(*updater)->install(Context::background());
      }
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
  }

  testing::ReleaseKey key_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<testing::FakeUpdateGateway> gateway_;
  testing::TempDir temp_{"updater-crash-test"};
  fs::path dir_ = temp_.path() / "updates";
};

TEST_F(UpdaterCrashTest, EverySaveOfAnInstallIsRecoveredByBootIdAndVersion) {
  struct Case {
    std::string_view what;
    int stop;  // save 1: available (check), 2: installing, 3: the outcome
    InstallOutcome outcome;
    UpdatePhase loaded;
    InstallationObservation after;  // what recovery observes
    UpdatePhase recovered;
    std::string version;
  };
  const std::vector<Case> cases{
      {"after the check",
       1,
       InstallOutcome::Installed,
       UpdatePhase::Available,
       {"1.0.0", "boot-1"},
       UpdatePhase::Available,
       "1.0.0"},
      {"before Windows Installer ran, same boot",
       2,
       InstallOutcome::Installed,
       UpdatePhase::NeedsRecovery,
       {"1.0.0", "boot-1"},
       UpdatePhase::RestartRequired,
       "1.0.0"},
      {"while Windows Installer ran, rebooted, installed",
       2,
       InstallOutcome::Installed,
       UpdatePhase::NeedsRecovery,
       {"1.1.0", "boot-2"},
       UpdatePhase::Installed,
       "1.1.0"},
      {"while Windows Installer ran, rebooted, not installed",
       2,
       InstallOutcome::Installed,
       UpdatePhase::NeedsRecovery,
       {"1.0.0", "boot-2"},
       UpdatePhase::NotInstalled,
       "1.0.0"},
      {"after the install",
       3,
       InstallOutcome::Installed,
       UpdatePhase::Installed,
       {"1.1.0", "boot-1"},
       UpdatePhase::Installed,
       "1.1.0"},
      {"after a restart was asked for, rebooted",
       3,
       InstallOutcome::RestartRequired,
       UpdatePhase::NeedsRecovery,
       {"1.1.0", "boot-2"},
       UpdatePhase::Installed,
       "1.1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    ASSERT_TRUE(crashAfterSave(c.stop, c.outcome));
    auto installer = std::make_shared<testing::FakeInstaller>();
    installer->observation = c.after;
    auto updater = Updater::create(gateway_, dir_, installer, {clock_, {}});
    ASSERT_TRUE(updater) << updater.error().text();
    EXPECT_EQ((*updater)->status().phase, c.loaded);
    auto recovered = (*updater)->recover(Context::background());
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ((*updater)->status().phase, c.recovered);
    const auto stored = decodeUpdateState(testing::readFile(dir_ / "update-state.json"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, c.version);
  }
}

}  // namespace
}  // namespace veraro
