/*
 * Tests WindowsNetworkPlatform with faked system, script-process and protection parts, and
 * openWindowsNetwork on a real temporary state directory. Plan, apply and undo each start
 * powershell.exe once with a fixed argument list. Stdin carries a JSON request holding the
 * operation, a plan and one mutation. Plan decodes stdout as an exact JSON array of changes, while
 * apply and undo ignore stdout. Failed runs, oversized output and failed starts all become
 * NetworkRecovery, and a cancelled context stops every operation before any process or filter
 * call. openWindowsNetwork must lock the directory, check the account and trust, write the carried
 * script, and free the lock on every refusal.
 */
#include "service/network/windows_network.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fakes/fake_network_protection.hpp"
#include "fakes/fake_script_process.hpp"
#include "fakes/fake_windows_network_system.hpp"
#include "service/device/wintun_library.hpp"
#include "service/firewall/protection_filters.hpp"
#include "service/network/network_output.hpp"
#include "service/network/network_script.hpp"
#include "support/temp_dir.hpp"
#include "trust/directory_trust.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::FakeNetworkProtection;
using testing::FakeScriptProcess;
using testing::FakeWindowsNetworkSystem;
using testing::journalPlan;

// One interface mutation serves both as the plan answer and as the apply and undo payload.
NetworkMutation interfaceChange() {
  NetworkMutation change;
  change.kind = "interface";
  change.key = R"({"Kind":"interface","Index":7,"Guid":"{E4E15170-7DCA-49BA-B5E9-38EF5F206F98}",)"
               R"("Family":"IPv4"})";
  change.before =
      json::Value::parse(R"({"MTU":1500,"Dhcp":"Enabled","AutomaticMetric":"Enabled","Metric":25,)"
                         R"("RouterDiscovery":"Enabled"})");
  change.after =
      json::Value::parse(R"({"MTU":1400,"Dhcp":"Disabled","AutomaticMetric":"Disabled","Metric":5,)"
                         R"("RouterDiscovery":"Disabled"})");
  return change;
}

class WindowsNetworkPlatformTest : public ::testing::Test {
 protected:
  WindowsNetworkPlatformTest() {
    // The plan's LUID is mapped to its own index so plan's adapter check passes. Tests that
    // rewrite this map exercise a renumbered adapter and a vanished one.
    system_->indexes[plan_.interface_info.interface_luid] = plan_.interface_info.interface_index;
  }

  IPPlan plan_ = journalPlan();
  std::shared_ptr<FakeWindowsNetworkSystem> system_ = std::make_shared<FakeWindowsNetworkSystem>();
  std::shared_ptr<FakeScriptProcess> process_ = std::make_shared<FakeScriptProcess>();
  FakeNetworkProtection protection_;
  // Both paths appear verbatim in the recorded call, so the program and argument checks compare
  // against them.
  WindowsNetworkPlatform platform_{"C:/ProgramData/VERARO-Service/state/network-operations.ps1",
                                   "C:/Windows/system32/WindowsPowerShell/v1.0/powershell.exe",
                                   system_, process_, protection_};
  Context ctx_ = Context::background();
};

TEST(LimitedNetworkOutput, HoldsExactlyOneMebibyte) {
  LimitedNetworkOutput output;
  // Writing limit-1 bytes and then 1 byte fills the buffer exactly. The third write fails with
  // Config and leaves the stored data ending in 'b'.
  ASSERT_TRUE(output.write(std::string(kNetworkOutputLimit - 1, 'a')));
  ASSERT_TRUE(output.write("b"));
  const auto over = output.write("c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), Code::Config);
  EXPECT_EQ(output.data().size(), kNetworkOutputLimit);
  EXPECT_EQ(output.data().back(), 'b');
}

TEST(NetworkScript, IsThePackageScriptByteForByte) {
  // The embedded script must equal the package file byte for byte and begin with the given three
  // bytes.
  const std::string file = testing::readFile(VERARO_NETWORK_SCRIPT_PATH);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(networkOperationsScript(), file);
  EXPECT_TRUE(networkOperationsScript().starts_with("\xEF\xBB\xBF"));
}

// The script checks the Wintun adapter by the GUID the service creates it
// with: one value in two languages.
TEST(NetworkScript, KnowsTheWintunAdapterByTheServicesGUID) {
  const std::string_view script = networkOperationsScript();
  // The leading newline ties the match to the start of a line. The final check requires this
  // assignment to appear only once, so the compared value is the only one the script sets.
  const std::string_view assignment = "\n$WintunAdapterGuid = [guid]'";
  const std::size_t at = script.find(assignment);
  ASSERT_NE(at, std::string_view::npos);
  const std::size_t start = at + assignment.size();
  const std::size_t end = script.find('\'', start);
  ASSERT_NE(end, std::string_view::npos);
  // Both GUIDs are rendered through guidText, so they are compared in one textual form.
  const auto guid = wfpGUID(script.substr(start, end - start));
  ASSERT_TRUE(guid) << script.substr(start, end - start);
  EXPECT_EQ(guidText(*guid), guidText(wintunAdapterGUID));
  EXPECT_EQ(script.find(assignment, end), std::string_view::npos);
}

TEST_F(WindowsNetworkPlatformTest, PlanRunsThePlanOperationAndDecodesItsAnswer) {
  // The fake answers with a one-element array built by the same encodeMutationJSON, so the round
  // trip must give back an equal mutation.
  process_->stdout_text = "[" + json::dump(encodeMutationJSON(interfaceChange())) + "]";
  const auto changes = platform_.plan(ctx_, plan_);
  ASSERT_TRUE(changes) << changes.error().text();
  ASSERT_EQ(changes->size(), 1U);
  EXPECT_EQ((*changes)[0], interfaceChange());

  ASSERT_EQ(process_->calls.size(), 1U);
  const auto& call = process_->calls[0];
  EXPECT_EQ(call.program, platform_.powershell());
  EXPECT_EQ(call.arguments,
            (std::vector<std::string>{
                "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "RemoteSigned",
                "-File", "C:/ProgramData/VERARO-Service/state/network-operations.ps1"}));
  // Plan sends an empty mutation: empty kind and key, and null before and after. The interface
  // part and the MTUs come from journalPlan.
  EXPECT_EQ(call.input,
            R"({"Operation":"plan","Plan":{"Interface":{"MTU":1500,"InterfaceIndex":7,)"
            R"("InterfaceLUID":14918173765664775,"Backend":"wintun"},"Peer":"203.0.113.10",)"
            R"("PeerPort":443,"Addresses":["10.8.0.2","fd00::2"],"Routes":["0.0.0.0/0","::/0"],)"
            R"("DNS":["10.8.0.53"],"MTU":1400},"Mutation":{"kind":"","key":"","before":null,)"
            R"("after":null}})");
}

TEST_F(WindowsNetworkPlatformTest, ApplyAndUndoSendTheChangeAndIgnoreTheOutput) {
  // Output that is not JSON must not fail apply or undo, which shows they never parse stdout.
  process_->stdout_text = "not JSON";
  ASSERT_TRUE(platform_.apply(ctx_, interfaceChange()));
  ASSERT_TRUE(platform_.undo(ctx_, interfaceChange()));
  ASSERT_EQ(process_->calls.size(), 2U);
  const std::string change = json::dump(encodeMutationJSON(interfaceChange()));
  for (const auto& [call, operation] :
       {std::pair{process_->calls[0], "apply"}, std::pair{process_->calls[1], "undo"}}) {
    // Apply and undo send an empty plan, whose interface MTU is 0, and put the full encoded change
    // last.
    EXPECT_TRUE(call.input.starts_with(R"({"Operation":")" + std::string(operation) +
                                       R"(","Plan":{"Interface":{"MTU":0,)"))
        << call.input;
    EXPECT_TRUE(call.input.ends_with(R"("Mutation":)" + change + "}")) << call.input;
  }
}

TEST_F(WindowsNetworkPlatformTest, RefusesPlanAnswersThatAreNotExactlyTheChangeForm) {
  // Each answer breaks the exact form in one way. They are an unknown field, a duplicate key, data
  // after the array, an object in place of an array, and empty output.
  for (const std::string answer : {
           R"([{"kind":"dns","key":"k","before":null,"after":null,"extra":1}])",
           R"([{"kind":"dns","key":"k","key":"k","before":null,"after":null}])",
           R"([{"kind":"dns","key":"k","before":null,"after":null}] [])",
           R"({"kind":"dns","key":"k","before":null,"after":null})",
           "",
       }) {
    process_->stdout_text = answer;
    const auto changes = platform_.plan(ctx_, plan_);
    ASSERT_FALSE(changes) << answer;
    EXPECT_EQ(changes.error().code(), Code::Config) << answer;
  }
}

TEST_F(WindowsNetworkPlatformTest, AFailedRunIsNetworkRecoveryWithTheFirst2048BytesOfErrorOutput) {
  // Of 5000 bytes of stderr, only the first 2048 bytes (all 'e') may follow the "network apply: "
  // prefix.
  std::string error_output(2048, 'e');
  error_output += std::string(5000 - 2048, 'X');
  process_->stderr_text = error_output;
  process_->exit_code = 1;
  const auto status = platform_.apply(ctx_, interfaceChange());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::NetworkRecovery);
  EXPECT_EQ(status.error().detail(), "network apply: " + std::string(2048, 'e'));

  // The exit code is still 1, so undo fails as well, and its detail names the undo operation.
  process_->stderr_text = "Object changed by another owner; refusing overwrite";
  const auto refused = platform_.undo(ctx_, interfaceChange());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(),
            "network undo: Object changed by another owner; refusing overwrite");
}

TEST_F(WindowsNetworkPlatformTest, OutputOverOneMebibyteOrAFailedStartIsNetworkRecovery) {
  process_->stdout_text = std::string(kNetworkOutputLimit + 1, ' ');
  const auto flooded = platform_.plan(ctx_, plan_);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().code(), Code::NetworkRecovery);
  // The error is NetworkRecovery on the outside but still wraps the output buffer's Config error.
  EXPECT_TRUE(flooded.error().is(Code::Config));

  process_->stdout_text.clear();
  process_->stderr_text = std::string(kNetworkOutputLimit + 1, 'e');
  const auto noisy = platform_.apply(ctx_, interfaceChange());
  ASSERT_FALSE(noisy);
  EXPECT_EQ(noisy.error().code(), Code::NetworkRecovery);

  process_->stderr_text.clear();
  // A start failure produces no stderr, so the detail is only the operation prefix, while the
  // error text still names CreateProcessW.
  process_->start_failure = Error::fromWindows("CreateProcessW", 2);
  const auto not_started = platform_.undo(ctx_, interfaceChange());
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().code(), Code::NetworkRecovery);
  EXPECT_EQ(not_started.error().detail(), "network undo: ");
  EXPECT_NE(not_started.error().text().find("CreateProcessW"), std::string::npos);
}

TEST_F(WindowsNetworkPlatformTest, PlanRefusesAnAdapterWhoseLuidNowHasAnotherIndex) {
  // The adapter check runs before the script. A LUID that now has index 12, or is no longer known,
  // is refused and no process starts.
  system_->indexes[plan_.interface_info.interface_luid] = 12;
  const auto renumbered = platform_.plan(ctx_, plan_);
  ASSERT_FALSE(renumbered);
  EXPECT_EQ(renumbered.error().code(), Code::NetworkRecovery);

  system_->indexes.clear();
  const auto gone = platform_.plan(ctx_, plan_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Code::NetworkRecovery);
  EXPECT_TRUE(process_->calls.empty());
}

TEST_F(WindowsNetworkPlatformTest, AnEndedContextStartsNothing) {
  const Context ended = Context::withCancel(ctx_);
  // Each operation returns the cancellation's own detail, and neither the process fake nor the
  // protection fake records a call.
  ended.cancel(Error(Code::Unavailable, "stopping"));
  const auto planned = platform_.plan(ended, plan_);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().detail(), "stopping");
  for (const Status& status :
       {platform_.apply(ended, interfaceChange()), platform_.undo(ended, interfaceChange()),
        platform_.protect(ended, plan_, ProtectionForm::Blocked),
        platform_.release(ended, plan_)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().detail(), "stopping");
  }
  EXPECT_TRUE(process_->calls.empty());
  EXPECT_TRUE(protection_.calls().empty());
}

TEST_F(WindowsNetworkPlatformTest, ProtectAndReleaseGoToTheProtectionFilters) {
  ASSERT_TRUE(platform_.protect(ctx_, plan_, ProtectionForm::Blocked));
  ASSERT_TRUE(platform_.protect(ctx_, plan_, ProtectionForm::Tunnel));
  ASSERT_TRUE(platform_.release(ctx_, plan_));
  // planText is the fake's text for the plan, so the expected log lists the three operations in
  // call order.
  const std::string peer = FakeNetworkProtection::planText(plan_);
  EXPECT_EQ(protection_.calls(),
            (std::vector<std::string>{"protect blocked " + peer, "protect tunnel " + peer,
                                      "release " + peer}));
  EXPECT_EQ(protection_.state(), "released");
}

// The service's start on a real state directory, with the system's answers
// faked.
class OpenWindowsNetworkTest : public ::testing::Test {
 protected:
  // Each open gets a fresh FakeScriptProcess. The system fake supplies the account, trust and
  // system-directory answers.
  Result<std::unique_ptr<DurableNetwork>> open() {
    return openWindowsNetwork(dir_.path(), system_, std::make_shared<FakeScriptProcess>(),
                              protection_);
  }
  // The state directory's lock is free again.
  void expectUnlocked() {
    // A second lock succeeding shows open did not leave the directory locked.
    auto again = lockUpdateDirectory(dir_.path());
    EXPECT_TRUE(again) << again.error().text();
  }

  testing::TempDir dir_;
  std::filesystem::path script_ = dir_.path() / "network-operations.ps1";
  std::shared_ptr<FakeWindowsNetworkSystem> system_ = std::make_shared<FakeWindowsNetworkSystem>();
  FakeNetworkProtection protection_;
};

TEST_F(OpenWindowsNetworkTest, WritesTheCarriedScriptOverAnEarlierOne) {
  testing::writeFile(script_, "Write-Output 'an older script'");
  // The older script is made read-only, and open must still replace it.
  std::filesystem::permissions(script_, std::filesystem::perms::owner_read);
  auto network = open();
  ASSERT_TRUE(network) << network.error().text();
  EXPECT_EQ(testing::readFile(script_), networkOperationsScript());
  // The state directory is validated exactly once.
  EXPECT_EQ(system_->validated, std::vector<std::filesystem::path>{dir_.path()});
  // The PowerShell path is built under the system directory as
  // WindowsPowerShell/v1.0/powershell.exe.
  EXPECT_EQ(windowsPowerShellPath("C:/Windows/system32"),
            std::filesystem::path("C:/Windows/system32/WindowsPowerShell/v1.0/powershell.exe"));
}

TEST_F(OpenWindowsNetworkTest, RefusesAnotherAccountThanLocalSystem) {
  // Both a different SID and an unknown one are Denied, and no script is written either time.
  for (const std::optional<std::string>& sid :
       {std::optional<std::string>("S-1-5-21-1-2-3-1001"), std::optional<std::string>()}) {
    system_->sid = sid;
    const auto network = open();
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().code(), Code::Denied);
  }
  EXPECT_FALSE(std::filesystem::exists(script_));
}

TEST_F(OpenWindowsNetworkTest, RefusesWhatIsNotARegularFileAtTheScriptPath) {
  testing::writeFile(dir_.path() / "elsewhere.ps1", "x");
  const std::vector<std::function<void()>> makers = {
      [&] { std::filesystem::create_directory(script_); },
      [&] {
        std::error_code unsupported;  // mingw-w64's library does not make links
        std::filesystem::create_symlink(dir_.path() / "elsewhere.ps1", script_, unsupported);
      },
  };
  for (const auto& make : makers) {
    make();
    if (!std::filesystem::exists(std::filesystem::symlink_status(script_))) {
      continue;  // no link could be made
    }
    const auto network = open();
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().code(), Code::Denied);
    expectUnlocked();
    // Removing what was made lets the next maker create its own object at the same path.
    std::filesystem::remove(script_);
  }
  // The link's target is unchanged, so open wrote nothing through the link.
  EXPECT_EQ(testing::readFile(dir_.path() / "elsewhere.ps1"), "x");
}

TEST_F(OpenWindowsNetworkTest, ClosesTheNetworkWhenTheStateDirectoryIsNotTrusted) {
  // The trust failure's detail passes through unchanged, no script is written, and the lock is
  // freed.
  system_->trust_failure = Error(Code::Denied, "writable by users");
  const auto network = open();
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().detail(), "writable by users");
  EXPECT_FALSE(std::filesystem::exists(script_));
  expectUnlocked();
}

TEST_F(OpenWindowsNetworkTest, PassesOnTheFailuresBeforeTheNetworkOpens) {
  // Without a system directory open fails as Config, and the next lock attempt must still succeed.
  system_->system_directory.reset();
  const auto no_system_directory = open();
  ASSERT_FALSE(no_system_directory);
  EXPECT_EQ(no_system_directory.error().code(), Code::Config);

  system_->system_directory = "C:/Windows/system32";
  // While this test holds the lock, open reports NetworkRecovery and writes no script.
  auto held = lockUpdateDirectory(dir_.path());
  ASSERT_TRUE(held) << held.error().text();
  const auto busy = open();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), Code::NetworkRecovery);
  EXPECT_FALSE(std::filesystem::exists(script_));
}

}  // namespace
}  // namespace veraro
