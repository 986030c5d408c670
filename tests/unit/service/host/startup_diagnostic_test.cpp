/*
 * Checks the startup diagnostic record from four sides: the JSON key order and when a Windows code
 * key appears, the word for each startup stage, the category chosen from an error chain, and how
 * the record is written to disk. startupDiagnostic builds the record from a stage, an error and a
 * time, and json::encodeJSON turns it into text. writeStartupDiagnostic takes a directory and a
 * clock instead and reports success as a boolean.
 */
#include "service/host/startup_diagnostic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using testing::FakeClock;
using testing::TempDir;

TEST(StartupDiagnostic, RecordKeysInOrderAndTheWindowsCodeOnlyWhenThereIsOne) {
  // The time is 7 hours and 120 milliseconds into the day, so the expected utc shows the fraction
  // as ".12", with the trailing zero dropped.
  const Time at = Time::fromSystem(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                   std::chrono::hours(7) + std::chrono::milliseconds(120));
  const Error plain(Code::Config, "bad file");
  // A plain error with no Windows code gives only the four keys utc, version, stage and category,
  // in that order, and no win32_code key; Code::Config maps to the "configuration" category.
  EXPECT_EQ(json::encodeJSON(startupDiagnostic(StartupStage::DriverBackend, plain, at)),
            R"({"utc":"2026-12-16T07:00:00.12Z","version":"0.4.7","stage":"driver-backend",)"
            R"("category":"configuration"})");

  // The Windows code deep in the chain, a whole second written without a
  // fraction.
  const Error wrapped = Error(Code::Driver, "adapter")
                            .wrap(Error::plain("open").wrap(Error::fromWindows("create", 1168)));
  // The Windows error sits two wraps below the outer error and its code still appears as
  // win32_code, so the lookup walks the whole chain; the outer Driver code gives the "driver"
  // category.
  EXPECT_EQ(json::encodeJSON(startupDiagnostic(
                StartupStage::WintunAdapter, wrapped,
                Time::fromSystem(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}))),
            R"({"utc":"2026-01-02T00:00:00Z","version":"0.4.7","stage":"wintun-adapter",)"
            R"("category":"driver","win32_code":1168})");
}

TEST(StartupDiagnostic, StageWords) {
  // The cast value 42 is none of the listed stages and must give "unknown" rather than an error.
  const std::vector<std::pair<StartupStage, std::string_view>> stages = {
      {StartupStage::NetworkState, "network-state"},
      {StartupStage::Configuration, "configuration"},
      {StartupStage::DriverBackend, "driver-backend"},
      {StartupStage::WintunAdapter, "wintun-adapter"},
      {StartupStage::NetworkRecovery, "network-recovery"},
      {StartupStage::Controller, "controller"},
      {StartupStage::ControlChannel, "control-channel"},
      {static_cast<StartupStage>(42), "unknown"},
  };
  for (const auto& [stage, word] : stages) {
    EXPECT_EQ(startupStageWord(stage), word);
  }
}

TEST(StartupDiagnostic, CategoryIsTheFirstMatchInTableOrder) {
  struct Case {
    std::string name;
    Error error;
    std::string_view category;
  };
  // Which category wins in a chain depends on a fixed table order, not on which error is outer:
  // Trust under Config gives trust and Driver under NetworkRecovery gives driver, but UpdateBusy
  // has no category of its own, so the outer network_recovery wins. Errors with an unlisted code,
  // or with no code at all, fall back to "startup_failed".
  const std::vector<Case> cases = {
      {"trust", Error(Code::Trust), "trust"},
      {"driver", Error(Code::Driver), "driver"},
      {"network recovery", Error(Code::NetworkRecovery), "network_recovery"},
      {"denied", Error(Code::Denied), "permission"},
      {"configuration", Error(Code::Config), "configuration"},
      {"trust under configuration", Error(Code::Config).wrap(Error(Code::Trust)), "trust"},
      {"busy lock under network recovery",
       Error(Code::NetworkRecovery).wrap(Error(Code::UpdateBusy)), "network_recovery"},
      {"denied under configuration", Error(Code::Config).wrap(Error(Code::Denied)), "permission"},
      {"driver under network recovery", Error(Code::NetworkRecovery).wrap(Error(Code::Driver)),
       "driver"},
      {"another code", Error(Code::Unavailable), "startup_failed"},
      {"no code", Error::fromWindows("StartServiceCtrlDispatcherW", 1063), "startup_failed"},
  };
  for (const Case& c : cases) {
    // Streaming the case name into the failure message tells which row of the table broke.
    EXPECT_EQ(startupFailureCategory(c.error), c.category) << c.name;
  }
}

TEST(StartupDiagnostic, WriteReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  FakeClock clock;
  // Existing content at the target name shows that the write replaces the file instead of failing
  // or appending.
  dir.write("startup-diagnostic.json", "old");
  ASSERT_TRUE(writeStartupDiagnostic(dir.path(), StartupStage::ControlChannel,
                                     Error::plain("listener"), clock));
  // The utc comes from FakeClock, and the plain error with no code gives the startup_failed
  // category.
  EXPECT_EQ(dir.read("startup-diagnostic.json"),
            R"({"utc":"2026-06-01T00:00:00Z","version":"0.4.7","stage":"control-channel",)"
            R"("category":"startup_failed"})");
  // Only the target name is left, so the temporary used for the write was moved into place.
  EXPECT_EQ(dir.names(), std::vector<std::filesystem::path>{"startup-diagnostic.json"});

  // A directory in the way of the move: an error, and the temporary is gone.
  TempDir blocked;
  std::filesystem::create_directory(blocked / "startup-diagnostic.json");
  // The file inside keeps the blocking directory non-empty, so the final move onto that name
  // cannot succeed.
  blocked.write("startup-diagnostic.json/keep", "x");
  EXPECT_FALSE(
      writeStartupDiagnostic(blocked.path(), StartupStage::Controller, Error(Code::Config), clock));
  // After the failure only the blocking directory remains; the temporary file was removed.
  EXPECT_EQ(blocked.names(), std::vector<std::filesystem::path>{"startup-diagnostic.json"});
}

}  // namespace
}  // namespace veraro
