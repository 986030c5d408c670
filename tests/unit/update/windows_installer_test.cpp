// The Windows package installer's rules over a fake system: which programs
// run from the system directory with which arguments and variables, what
// msiexec's exit codes mean, and that a package failing a check never
// reaches msiexec.

#include "update/windows_installer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>

#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

// The installer must build every program path from systemDirectory(), so the expected paths derive
// from this fixed directory.
const fs::path kSystem = "C:\\Windows\\System32";
const fs::path kPowerShell = kSystem / "WindowsPowerShell" / "v1.0" / "powershell.exe";
const fs::path kMsiexec = kSystem / "msiexec.exe";

// ProgramCall records one call to run with its program, arguments and environment, so the tests
// can check them afterwards.
struct ProgramCall {
  fs::path program;
  std::vector<std::string> arguments;
  EnvironmentVariables environment;
};

// FakeSystem records every run, then answers in queue order. Once the queue is empty, run fails
// with a plain error, so an unexpected extra program run surfaces as a failure.
class FakeSystem final : public InstallerSystem {
 public:
  Result<fs::path> systemDirectory() override { return kSystem; }

  Result<ProgramRun> run(const Context& /*ctx*/, const fs::path& program,
                         const std::vector<std::string>& arguments,
                         const EnvironmentVariables& environment) override {
    runs.push_back({program, arguments, environment});
    if (answers.empty()) {
      return fail(Error::plain("no answer left"));
    }
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }

  // The held package reports the size and digest pair stored in `package`, whatever limit is
  // passed, so a test sets what the installer measures.
  Result<std::unique_ptr<HeldPackage>> holdPackage(const fs::path& /*package*/) override {
    struct Held final : HeldPackage {
      std::pair<std::uint64_t, std::string> measured;
      Result<std::pair<std::uint64_t, std::string>> measure(std::uint64_t /*limit*/) override {
        return measured;
      }
    };
    auto held = std::make_unique<Held>();
    held->measured = package;
    return std::unique_ptr<HeldPackage>(std::move(held));
  }

  // The default pair matches metadata_'s size 1000 and digest, so measurement passes unless a case
  // overrides it.
  std::pair<std::uint64_t, std::string> package{1000, std::string(64, 'a')};
  // An install takes answers in this order: verify script, msiexec, confirm script.
  std::deque<ProgramRun> answers;
  std::vector<ProgramCall> runs;
};

class WindowsInstallerTest : public ::testing::Test {
 protected:
  WindowsInstallerTest() {
    config_.msi_product_code = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";
    config_.publisher_sha256 = std::string(64, 'b');
    metadata_.version = "1.1.0";
    metadata_.sha256 = std::string(64, 'a');
    metadata_.size = 1000;
  }

  // A new installer is built on every call over the current system_, so a case that swaps system_
  // is seen by the next install.
  Result<InstallOutcome> install(std::deque<ProgramRun> answers) {
    system_->answers = std::move(answers);
    return newWindowsInstaller(config_, system_)->install(ctx_, package_, metadata_);
  }

  [[nodiscard]] bool msiexecRan() const {
    return std::any_of(system_->runs.begin(), system_->runs.end(),
                       [](const ProgramCall& r) { return r.program == kMsiexec; });
  }

  Config config_;
  ReleaseMetadata metadata_;
  fs::path package_ = "C:\\Users\\u\\AppData\\Roaming\\VERARO\\updates\\package-1\\a.msi";
  // The pointer is shared, so the test still reads runs after the installer has used the fake.
  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  Context ctx_ = Context::background();
};

TEST_F(WindowsInstallerTest, VerifiesInstallsAndConfirmsThroughTheSystemDirectory) {
  // The confirm output " 1.1.0\r\n" is accepted as 1.1.0, so the surrounding whitespace and line
  // break are ignored.
  auto installed = install({{0, ""}, {0, ""}, {0, "{\"version\":\" 1.1.0\\r\\n\"}"}});
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(*installed, InstallOutcome::Installed);
  ASSERT_EQ(system_->runs.size(), 3u);

  const ProgramCall& verify = system_->runs[0];
  EXPECT_EQ(verify.program, kPowerShell);
  // Five arguments: four fixed PowerShell switches, then the whole script as one -Command
  // argument.
  ASSERT_EQ(verify.arguments.size(), 5u);
  EXPECT_EQ((std::vector<std::string>(verify.arguments.begin(), verify.arguments.begin() + 4)),
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(verify.arguments[4], updateCommand(updateVerifyScript()));
  // The verify script learns the product, the package path and the publisher digest only through
  // these three variables.
  EXPECT_EQ(verify.environment,
            (EnvironmentVariables{{"ZEL_UPDATE_PRODUCT", config_.msi_product_code},
                                  {"ZEL_UPDATE_PACKAGE", package_.string()},
                                  {"ZEL_UPDATE_PUBLISHER", config_.publisher_sha256}}));

  EXPECT_EQ(system_->runs[1].program, kMsiexec);
  EXPECT_EQ(system_->runs[1].arguments,
            (std::vector<std::string>{"/i", package_.string(), "/passive", "/norestart"}));

  // The confirm script receives only the product code, not the package or the publisher.
  EXPECT_EQ(system_->runs[2].arguments[4], updateCommand(updateConfirmScript()));
  EXPECT_EQ(system_->runs[2].environment,
            (EnvironmentVariables{{"ZEL_UPDATE_PRODUCT", config_.msi_product_code}}));
}

// Verify exit codes 20, 21, 22 and 1 each refuse, and so does a size or digest mismatch when
// verify exits 0. Every case is a trust failure with no msiexec call.
TEST_F(WindowsInstallerTest, APackageThatFailsACheckNeverReachesMsiexec) {
  struct Case {
    std::string_view what;
    std::pair<std::uint64_t, std::string> measured;
    std::uint32_t verify_exit;
  };
  const std::vector<Case> cases{
      {"signature not Valid", {1000, std::string(64, 'a')}, 20},
      {"another signer", {1000, std::string(64, 'a')}, 21},
      {"another product", {1000, std::string(64, 'a')}, 22},
      {"the script failed", {1000, std::string(64, 'a')}, 1},
      {"one byte more", {1001, std::string(64, 'a')}, 0},
      {"another digest", {1000, std::string(64, 'c')}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake per case keeps the runs of earlier cases out of msiexecRan.
    system_ = std::make_shared<FakeSystem>();
    system_->package = c.measured;
    // The queue holds answers for a full, successful install, so a refusal can only come from the
    // check under test.
    auto installed = install({{c.verify_exit, ""}, {0, ""}, {0, "{\"version\":\"1.1.0\"}"}});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code(), Code::Trust);
    EXPECT_FALSE(msiexecRan());
  }
}

// msiexec 0 followed by a confirmed 1.1.0 gives Installed. 3010 and 1641 give RestartRequired even
// with an empty confirm answer. Any other msiexec code, a confirm reporting another version, a
// confirm exit of 23, or non-JSON output is a recovery error.
TEST_F(WindowsInstallerTest, MsiexecExitCodesMapAsWindowsInstallerMeansThem) {
  struct Case {
    std::uint32_t msiexec;
    std::string_view confirm_output;
    std::uint32_t confirm_exit;
    std::optional<InstallOutcome> outcome;  // none: update_needs_recovery
  };
  const std::array cases{
      Case{0, R"({"version":"1.1.0"})", 0, InstallOutcome::Installed},
      Case{3010, "", 0, InstallOutcome::RestartRequired},
      Case{1641, "", 0, InstallOutcome::RestartRequired},
      Case{1603, "", 0, std::nullopt},
      Case{1618, "", 0, std::nullopt},
      Case{1, "", 0, std::nullopt},
      Case{0, R"({"version":"1.0.0"})", 0, std::nullopt},
      Case{0, "", 23, std::nullopt},
      Case{0, "not json", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msiexec);
    system_ = std::make_shared<FakeSystem>();
    auto installed =
        install({{0, ""}, {c.msiexec, ""}, {c.confirm_exit, std::string(c.confirm_output)}});
    if (c.outcome) {
      ASSERT_TRUE(installed) << installed.error().text();
      EXPECT_EQ(*installed, *c.outcome);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().code(), Code::Recovery);
    }
  }
}

TEST_F(WindowsInstallerTest, ObservesThroughTheObserveScript) {
  // An empty boot id: the script failed.
  struct Case {
    std::uint32_t exit;
    std::string_view output;
    std::string_view version;
    std::string_view boot_id;
  };
  // Success needs exit 0 and JSON with a well-formed or empty version plus a nonempty boot id. A
  // nonzero exit, a version like "1.1", an empty or missing boot id, or non-JSON all fail with
  // Recovery.
  constexpr std::array cases{
      Case{0, R"({"version":"1.1.0","boot_id":"2027-01-15T07:00:00.2500000Z"})", "1.1.0",
           "2027-01-15T07:00:00.2500000Z"},
      Case{0, R"({"version":"","boot_id":"2027-01-15T07:00:00.0000000Z"})", "",
           "2027-01-15T07:00:00.0000000Z"},
      Case{23, "", "", ""},
      Case{24, "", "", ""},
      Case{0, R"({"version":"1.1","boot_id":"x"})", "", ""},
      Case{0, R"({"version":"1.1.0","boot_id":""})", "", ""},
      Case{0, R"({"version":"1.1.0"})", "", ""},
      Case{0, "garbage", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    system_ = std::make_shared<FakeSystem>();
    // Observing runs exactly one program, so one queued answer is enough.
    system_->answers = {ProgramRun{c.exit, std::string(c.output)}};
    auto observed = newWindowsInstaller(config_, system_)->observe(ctx_);
    if (!c.boot_id.empty()) {
      ASSERT_TRUE(observed) << observed.error().text();
      EXPECT_EQ(*observed,
                (InstallationObservation{std::string(c.version), std::string(c.boot_id)}));
    } else {
      ASSERT_FALSE(observed);
      EXPECT_EQ(observed.error().code(), Code::Recovery);
    }
    ASSERT_EQ(system_->runs.size(), 1u);
    EXPECT_EQ(system_->runs[0].arguments[4], updateCommand(updateObserveScript()));
  }
}

// The embedded scripts must equal the .ps1 files in the package directory byte for byte, so an
// edit to a file is caught if the build does not carry it.
TEST(UpdateScripts, AreEmbeddedByteForByte) {
  const fs::path dir = VERARO_PACKAGE_DIR;
  EXPECT_EQ(updateSeamsScript(), testing::readFile(dir / "update-seams.ps1"));
  EXPECT_EQ(updateVerifyScript(), testing::readFile(dir / "update-verify.ps1"));
  EXPECT_EQ(updateObserveScript(), testing::readFile(dir / "update-observe.ps1"));
  EXPECT_EQ(updateConfirmScript(), testing::readFile(dir / "update-confirm.ps1"));
  // The command carries no byte-order mark and no double quote.
  const std::string command = updateCommand(updateVerifyScript());
  EXPECT_EQ(command.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_EQ(command.find('"'), std::string::npos);
}

}  // namespace
}  // namespace veraro
