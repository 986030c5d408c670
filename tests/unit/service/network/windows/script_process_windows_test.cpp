/*
 * Runs the system script-process runner against a powershell.exe built with the testbed, and
 * checks pipe handling, argument passing, exit codes, the output limit and start failures. Each
 * fixture test writes its script into a temporary directory, puts -NoLogo, -File and the script
 * path ahead of any extra arguments, and collects stdout and stderr in two LimitedNetworkOutput
 * buffers. The later tests drive the real WindowsNetworkPlatform, the system WindowsNetwork
 * queries, and newWindowsNetwork's refusal to start in an ordinary test account.
 */
#include "service/network/windows/script_process_windows.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "fakes/fake_network_protection.hpp"
#include "service/network/network_output.hpp"
#include "service/network/windows/system_network_windows.hpp"
#include "service/network/windows/windows_network_windows.hpp"
#include "service/network/windows_network.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

// The process runner against the stand-in powershell.exe of the testbed,
// whose "script" file says what it does (testbed/powershell/).
class ScriptProcessWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto executable = currentExecutablePath();
    ASSERT_TRUE(executable) << executable.error().text();
    // The testbed program is looked for under powershell-standin beside this test binary. SetUp
    // stops the test when it is absent, because every fixture test runs it.
    standin_ = executable->parent_path() / "powershell-standin" / "powershell.exe";
    ASSERT_TRUE(std::filesystem::is_regular_file(standin_))
        << "the stand-in powershell.exe is built with the testbed into " << standin_.string();
  }

  std::filesystem::path script(std::string_view text) {
    // Every call writes the same file name, so a test that calls script twice replaces the earlier
    // text.
    const auto path = dir_.path() / "network-operations.ps1";
    testing::writeFile(path, text);
    return path;
  }

  Result<std::uint32_t> run(std::string_view script_text, std::string_view input,
                            std::vector<std::string> extra = {}) {
    // The script path comes third, so the argument list echoed back by the args script starts with
    // -NoLogo, -File and that path.
    std::vector<std::string> arguments = {"-NoLogo", "-File", script(script_text).string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return process_->run(standin_, arguments, input, output_, error_);
  }

  testing::TempDir dir_;
  std::filesystem::path standin_;
  std::unique_ptr<ScriptProcess> process_ = makeSystemScriptProcess();
  LimitedNetworkOutput output_;
  LimitedNetworkOutput error_;
};

TEST_F(ScriptProcessWindowsTest, ReadsBothOutputsWhileWritingTheInput) {
  // More than any pipe buffer on each stream at once: a runner that read the
  // streams one after the other would wait for ever.
  std::string input;
  // Each line adds a counter and one raw byte that cycles through 0..255, so the input holds NUL,
  // CR and LF bytes that must cross the pipes unaltered. The loop stops once the input passes 700
  // KiB.
  for (int i = 0; input.size() < 700 * 1024; ++i) {
    input += "line " + std::to_string(i) + "\r\n";
    input.push_back(static_cast<char>(i % 256));
  }
  const auto exit_code = run("echo", input);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 0U);
  EXPECT_EQ(output_.data(), input);
  EXPECT_EQ(error_.data(), input);
}

TEST_F(ScriptProcessWindowsTest, PassesEveryArgumentUnchanged) {
  // The cases are a space, an empty argument, embedded quotes, a trailing backslash, backslashes
  // before a quote and non-ASCII bytes. Each needs its own Windows command-line quoting to arrive
  // unchanged.
  const std::vector<std::string> extra = {"plain",
                                          "two words",
                                          "",
                                          "say \"hi\"",
                                          "C:\\trailing\\",
                                          "a\\\\\"b",
                                          "\xC3\xBC"
                                          "ber"};
  const auto exit_code = run("args", "", extra);
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  // Each argument is expected on its own line, so the empty argument shows up as a bare newline.
  std::string expected =
      "-NoLogo\n-File\n" + (dir_.path() / "network-operations.ps1").string() + "\n";
  for (const auto& argument : extra) {
    expected += argument + "\n";
  }
  EXPECT_EQ(output_.data(), expected);
}

TEST_F(ScriptProcessWindowsTest, ReportsTheExitCodeAndErrorOutput) {
  const auto exit_code = run("fail 3\r\nAdapter identity changed", "{}");
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 3U);
  EXPECT_EQ(error_.data(), "Adapter identity changed");
  EXPECT_EQ(output_.data(), "");
}

TEST_F(ScriptProcessWindowsTest, StopsTakingOutputBeyondOneMebibyteAndStillEnds) {
  const auto exit_code = run("flood", "");
  // Overflowing the limit makes run fail with Config instead of blocking, and the buffer keeps no
  // more than kNetworkOutputLimit bytes.
  ASSERT_FALSE(exit_code);
  EXPECT_EQ(exit_code.error().code(), Code::Config);
  EXPECT_LE(output_.data().size(), kNetworkOutputLimit);
}

TEST_F(ScriptProcessWindowsTest, AChildThatLeavesItsInputUnreadIsNoFailure) {
  // 4 MiB is more than a pipe buffer holds, yet a child that exits without reading it must still
  // give exit code 0.
  const auto exit_code = run("ignore", std::string(4 * 1024 * 1024, 'i'));
  ASSERT_TRUE(exit_code) << exit_code.error().text();
  EXPECT_EQ(*exit_code, 0U);
}

TEST_F(ScriptProcessWindowsTest, AProgramThatCannotStartIsAnError) {
  const std::vector<std::string> arguments = {"-File", script("echo").string()};
  const auto exit_code =
      process_->run(dir_.path() / "no-such-powershell.exe", arguments, "", output_, error_);
  ASSERT_FALSE(exit_code);
  EXPECT_NE(exit_code.error().text().find("CreateProcessW"), std::string::npos);
}

TEST_F(ScriptProcessWindowsTest, TheNetworkPlatformReportsTheScriptsErrorText) {
  testing::FakeNetworkProtection protection;
  const auto path = script("fail 1\r\nObject changed by another owner; refusing overwrite");
  // This is the real platform with the system network and process runner. Apply must report the
  // script's stderr as the error detail, prefixed with the operation name.
  WindowsNetworkPlatform platform(path, standin_, makeSystemWindowsNetwork(),
                                  makeSystemScriptProcess(), protection);
  const auto status = platform.apply(Context::background(), testing::journalChange(1));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::NetworkRecovery);
  EXPECT_EQ(status.error().detail(),
            "network apply: Object changed by another owner; refusing overwrite");
}

TEST(SystemWindowsNetwork, AnswersForTheSystemDirectoryPathsAndAdapters) {
  auto system = makeSystemWindowsNetwork();
  const auto directory = system->systemDirectory();
  ASSERT_TRUE(directory) << directory.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(*directory)) << directory->string();

  testing::TempDir dir;
  testing::writeFile(dir.path() / "file", "x");
  std::filesystem::create_directory(dir.path() / "directory");
  // A missing path, a regular file and a directory map to Missing, RegularFile and Other.
  EXPECT_EQ(system->pathEntry(dir.path() / "missing").value(), PathEntry::Missing);
  EXPECT_EQ(system->pathEntry(dir.path() / "file").value(), PathEntry::RegularFile);
  EXPECT_EQ(system->pathEntry(dir.path() / "directory").value(), PathEntry::Other);

  // An argument of 0 is expected to give no interface index.
  EXPECT_FALSE(system->interfaceIndex(0));
}

TEST(NewWindowsNetwork, StartsOnlyAsLocalSystemInATrustedStateDirectory) {
  // Tests run neither as LocalSystem nor in a directory that only the system
  // and administrators can change, so the start is refused either way.
  testing::TempDir dir;
  testing::FakeNetworkProtection protection;
  const auto sid = makeSystemWindowsNetwork()->processSID();
  const auto network = newWindowsNetwork(dir.path(), protection);
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().code(), Code::Denied) << network.error().text();
  // The error text must name LocalSystem only when the process SID is unknown or differs from this
  // value.
  if (!sid || *sid != "S-1-5-18") {
    EXPECT_NE(network.error().text().find("LocalSystem"), std::string::npos);
  }
  // A refused start leaves no script file in the state directory.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "network-operations.ps1"));
}

}  // namespace
}  // namespace veraro
