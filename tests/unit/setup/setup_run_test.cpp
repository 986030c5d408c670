/*
 * Tests runSetup against FakeSetupSystem, which records elevation requests, started programs,
 * PowerShell runs and work directories instead of performing them. Each run passes an argument
 * list and the payload bytes, and the tests cover three paths: parsing the command line and its
 * usage text; the non-elevated parent, which relaunches itself elevated and maps the child's exit
 * code; and the elevated run, which makes a random work directory under ProgramData, unpacks and
 * verifies the package, runs the entry script in PowerShell and removes the directory. makePackage
 * builds packages in memory so that each manifest fault can be set up on its own.
 */
#include "setup/setup_run.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "fakes/fake_setup_system.hpp"
#include "product/build_info.hpp"
#include "support/temp_dir.hpp"
#include "unit/setup/zip_fixture.hpp"

namespace veraro {
namespace {

using testing::FakeSetupSystem;
using testing::TempDir;
using testing::ZipEntry;

// One-shot SHA-256 through OpenSSL's EVP_Digest, with all 32 bytes hex-encoded for the manifest.
std::string sha256Hex(const std::string& text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return hexEncode(digest);
}

// A package of `product` whose package.json lists `listed`, each with its
// member's digest unless `digests` says otherwise.
std::string makePackage(const std::string& product,
                        const std::map<std::string, std::string>& members,
                        const std::vector<std::string>& listed,
                        const std::map<std::string, std::string>& digests = {}) {
  std::string files;
  for (const std::string& name : listed) {
    // A listed name with no member is hashed from its own text, so its digest is still well formed
    // and the failure it causes comes from the missing member; "vpn.exe" in the failure cases is
    // one such name.
    std::string digest = sha256Hex(members.contains(name) ? members.at(name) : name);
    if (auto given = digests.find(name); given != digests.end()) {
      digest = given->second;
    }
    // Builds the body of the "files" object as comma-separated "name":"digest" pairs; names are
    // inserted without escaping, so they must hold no quotes or backslashes.
    files += (files.empty() ? "\"" : ",\"") + name + "\":\"" + digest + "\"";
  }
  // package.json goes first in the archive, then the members in map order.
  std::vector<ZipEntry> entries = {
      {.name = "package.json",
       .data = R"({"product":")" + product + R"(","version":"0.4.7.0","files":{)" + files + "}}"}};
  for (const auto& [name, data] : members) {
    entries.push_back({.name = name, .data = data});
  }
  return testing::makeZip(entries);
}

const std::map<std::string, std::string> kTestMembers = {{"setup-vpn-menu.ps1", "menu"},
                                                         {"vpn-service.exe", "service"}};
const std::map<std::string, std::string> kWindowsMembers = {{"setup-vpn-windows.ps1", "entry"},
                                                            {"vpn-service.exe", "service"}};

class SetupRunTest : public ::testing::Test {
 protected:
  // The exit code and everything written to each stream, so tests can compare exact text.
  struct Run {
    int code = 0;
    std::string out;
    std::string err;
  };
  Run run(const std::vector<std::string>& args, const std::string& payload) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = runSetup(args, payload, out, err, system_);
    return {code, out.str(), err.str()};
  }
  Run run(const std::vector<std::string>& args) {
    // The default payload lists both test members with their true digests, so it passes
    // verification.
    return run(args, makePackage("VERARO-VM-TEST", kTestMembers,
                                 {"setup-vpn-menu.ps1", "vpn-service.exe"}));
  }

  // Everything left in ProgramData.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(program_data_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Declared before system_, which is built from its path.
  TempDir program_data_{"veraro-programdata"};
  FakeSetupSystem system_{program_data_.path()};
};

// --- The command line ---------------------------------------------------------

TEST_F(SetupRunTest, CommandLinesRefusedBeforeAnyRightsCheck) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // Exit 2 covers flag errors (an unknown flag or a missing value), and their text is followed by
  // usage. Exit 1 covers values the parser accepts but setup rejects: "install" in the wrong case,
  // an empty value, or an extra positional argument, including "-action" after "--". The action is
  // checked before extra arguments, as the "install extra" case shows. Help exits 0.
  const std::vector<Case> cases = {
      {{"--build-info", "-action", "Install"}, 2, "flag provided but not defined: -build-info\n"},
      {{"-Action", "Install"}, 2, "flag provided but not defined: -Action\n"},
      {{"-action"}, 2, "flag needs an argument: -action\n"},
      {{"-access-profile"}, 2, "flag needs an argument: -access-profile\n"},
      {{"-action", "install"}, 1, "Setup failed: invalid setup action\n"},
      {{"-action="}, 1, "Setup failed: invalid setup action\n"},
      {{"-action", "Install", "extra"}, 1, "Setup failed: unexpected setup argument\n"},
      {{"-action", "install", "extra"}, 1, "Setup failed: invalid setup action\n"},
      {{"--", "-action"}, 1, "Setup failed: unexpected setup argument\n"},
      {{"-h"}, 0, "Usage of vpn-setup:\n"},
      {{"--help"}, 0, "Usage of vpn-setup:\n"},
  };
  // Every case runs once as administrator and once as a user, to show that no refusal depends on
  // rights.
  for (const bool administrator : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.front() + (administrator ? " (administrator)" : " (user)"));
      system_.administrator = administrator;
      const Run r = run(c.args);
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
      EXPECT_TRUE(r.out.empty());
      if (c.code != 1) {
        // Usage errors and help show both options and the default action.
        EXPECT_NE(r.err.find("-access-profile value\n    \tadministrator signed access profile"),
                  std::string::npos);
        EXPECT_NE(r.err.find("Menu, Auto, Install, Upgrade, Repair, Uninstall or Status "
                             "(default \"Menu\")"),
                  std::string::npos);
      }
    }
  }
  // In neither mode was anything relaunched or any work directory made.
  EXPECT_TRUE(system_.elevations.empty());
  EXPECT_TRUE(system_.work_directories.empty());
}

TEST_F(SetupRunTest, BuildInfoIsTheSharedRecord) {
  // Runs as a user: --build-info alone prints without elevating, although it is refused alongside
  // other flags.
  system_.administrator = false;
  const Run r = run({"--build-info"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, buildInfoLine());
  EXPECT_TRUE(system_.elevations.empty());
}

// --- The non-elevated parent ----------------------------------------------------

TEST_F(SetupRunTest, ParentRelaunchesWithTheArgumentsAsReceived) {
  system_.administrator = false;
  // Double-dash and "=" forms, plus a path with a space and a trailing backslash.
  const std::vector<std::string> args = {"-action=Install", "--access-profile",
                                         "C:\\my profiles\\a.json\\"};
  ASSERT_EQ(run(args).code, 0);
  ASSERT_EQ(system_.elevations.size(), 1U);
  EXPECT_EQ(system_.elevations[0].program, FakeSetupSystem::kExecutable);
  EXPECT_EQ(system_.elevations[0].arguments, args);
  // The joined parameters quote only the path, because it holds a space, and double its trailing
  // backslash so it cannot escape the closing quote; the argument vector itself is passed through
  // unchanged.
  EXPECT_EQ(system_.elevations[0].parameters,
            R"(-action=Install --access-profile "C:\my profiles\a.json\\")");
  // The parent makes no work directory and starts nothing; those steps belong to the elevated
  // child.
  EXPECT_TRUE(system_.work_directories.empty());
  EXPECT_TRUE(system_.started.empty());
}

TEST_F(SetupRunTest, ParentMapsTheElevatedExitCode) {
  struct Case {
    std::uint32_t elevated;
    std::optional<Error> start_error;
    int code;
    std::string err;
    std::size_t started;
  };
  // Elevated exit 0 succeeds quietly. Exit 10 also succeeds and starts the desktop client with
  // --first-run, but a failure to start it turns the result into exit 1 with its text. Any other
  // code becomes exit 1 with that code printed in decimal.
  const std::vector<Case> cases = {
      {0, std::nullopt, 0, "", 0},
      {10, std::nullopt, 0, "", 1},
      {10, Error::plain("start vpn.exe: The system cannot find the file specified."), 1,
       "Setup failed: start vpn.exe: The system cannot find the file specified.\n", 1},
      {1, std::nullopt, 1, "Setup failed: elevated setup failed (exit 1)\n", 0},
      {3, std::nullopt, 1, "Setup failed: elevated setup failed (exit 3)\n", 0},
      {3221225477U, std::nullopt, 1, "Setup failed: elevated setup failed (exit 3221225477)\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elevated);
    // A fresh fake for each case, so started holds only this case's programs.
    FakeSetupSystem system(program_data_.path());
    system.administrator = false;
    system.elevated_exit = c.elevated;
    system.desktop_start_error = c.start_error;
    std::ostringstream out;
    std::ostringstream err;
    // Empty arguments and an empty payload are enough, since the parent path succeeds without
    // unpacking anything.
    EXPECT_EQ(runSetup({}, "", out, err, system), c.code);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_TRUE(out.str().empty());
    ASSERT_EQ(system.started.size(), c.started);
    if (c.started == 1) {
      EXPECT_EQ(system.started[0].program, FakeSetupSystem::kDesktopClient);
      EXPECT_EQ(system.started[0].arguments, std::vector<std::string>{"--first-run"});
    }
  }
}

TEST_F(SetupRunTest, DeclinedElevationFailsTheParent) {
  system_.administrator = false;
  // The fake's elevation error text reaches the output unchanged.
  system_.elevation_error = Error::plain(
      "administrator approval was not completed: The operation was canceled by the user.");
  const Run r = run({"-action", "Install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Setup failed: administrator approval was not completed: The operation was canceled by "
            "the user.\n");
}

// --- The elevated run -------------------------------------------------------------

TEST_F(SetupRunTest, ElevatedRunStagesVerifiesRunsTheEntryScriptAndCleansUp) {
  std::vector<std::string> staged;
  // Lists the work directory while PowerShell is running, because the directory is gone once the
  // run ends.
  system_.while_powershell_runs = [&](const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      staged.push_back(entry.path().filename().string());
    }
  };
  // Both 0 and 10 pass through as the process exit code with nothing on stderr.
  for (const std::uint32_t exit : {0U, 10U}) {
    SCOPED_TRACE(exit);
    staged.clear();
    system_.powershell_exit = exit;
    const Run r = run({"-action=Repair"});
    EXPECT_EQ(r.code, static_cast<int>(exit));
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::filesystem::path dir = system_.work_directories.back();
    EXPECT_EQ(dir.parent_path(), program_data_.path());
    const std::string name = dir.filename().string();
    // "VERARO-Setup-" is 13 characters, followed by 32 hex digits, which isLowerHex checks as 16
    // bytes.
    ASSERT_EQ(name.size(), 13U + 32U);
    EXPECT_EQ(name.substr(0, 13), "VERARO-Setup-");
    EXPECT_TRUE(isLowerHex(name.substr(13), 16)) << name;
    EXPECT_EQ(r.out, "Setup files and logs: " + dir.string() + "\n");
    std::sort(staged.begin(), staged.end());
    EXPECT_EQ(staged,
              (std::vector<std::string>{"package.json", "setup-vpn-menu.ps1", "vpn-service.exe"}));
    // The work directory is removed after the run, whatever PowerShell returned.
    EXPECT_TRUE(leftovers().empty());
  }
  EXPECT_TRUE(system_.elevations.empty());
  // Two runs draw different directory names.
  EXPECT_NE(system_.work_directories[0], system_.work_directories[1]);
}

TEST_F(SetupRunTest, PowerShellCommandLines) {
  struct Case {
    std::string product;
    std::map<std::string, std::string> members;
    std::vector<std::string> args;
    PowerShellApartment apartment;
    std::vector<std::string> want;  // "%DIR%" stands for the work directory
  };
  const std::string exe = FakeSetupSystem::kExecutable.string();
  // The test product runs the menu script; the Windows product runs the Windows script and adds
  // -SetupExecutable with the running executable. When an access profile is given, -AccessProfile
  // comes last. The action defaults to Menu, and -STA appears only when the apartment is
  // SingleThreaded.
  const std::vector<Case> cases = {
      {"VERARO-VM-TEST",
       kTestMembers,
       {},
       PowerShellApartment::SingleThreaded,
       {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "RemoteSigned", "-File",
        "%DIR%setup-vpn-menu.ps1", "-Action", "Menu"}},
      {"VERARO-VM-TEST",
       kTestMembers,
       {"-access-profile", "rel\\a b.json"},
       PowerShellApartment::SingleThreaded,
       {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "RemoteSigned", "-File",
        "%DIR%setup-vpn-menu.ps1", "-Action", "Menu", "-AccessProfile", "rel\\a b.json"}},
      {"VERARO-WINDOWS",
       kWindowsMembers,
       {"-action", "Status"},
       PowerShellApartment::SingleThreaded,
       {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "RemoteSigned", "-File",
        "%DIR%setup-vpn-windows.ps1", "-Action", "Status", "-SetupExecutable", exe}},
      {"VERARO-WINDOWS",
       kWindowsMembers,
       {"-access-profile=p.json", "-action=Install"},
       PowerShellApartment::SingleThreaded,
       {"-NoLogo", "-NoProfile", "-STA", "-ExecutionPolicy", "RemoteSigned", "-File",
        "%DIR%setup-vpn-windows.ps1", "-Action", "Install", "-SetupExecutable", exe,
        "-AccessProfile", "p.json"}},
      {"VERARO-VM-TEST",
       kTestMembers,
       {},
       PowerShellApartment::None,
       {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "RemoteSigned", "-File",
        "%DIR%setup-vpn-menu.ps1", "-Action", "Menu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product + " " + std::to_string(c.args.size()));
    system_.apartment = c.apartment;
    std::vector<std::string> listed;
    for (const auto& [name, data] : c.members) {
      listed.push_back(name);
    }
    // Every member is listed with its true digest so verification passes and only the command line
    // differs between cases.
    ASSERT_EQ(run(c.args, makePackage(c.product, c.members, listed)).code, 0);
    const auto& call = system_.powershell_runs.back();
    EXPECT_EQ(call.program, FakeSetupSystem::kPowerShell);
    std::vector<std::string> want = c.want;
    for (std::string& arg : want) {
      // Replaces the five-character "%DIR%" prefix with the work directory joined to the rest of
      // the argument.
      if (arg.starts_with("%DIR%")) {
        arg = (system_.work_directories.back() / arg.substr(5)).string();
      }
    }
    EXPECT_EQ(call.arguments, want);
  }
}

TEST_F(SetupRunTest, ElevatedFailuresLeaveNoWorkDirectory) {
  struct Case {
    const char* what;
    std::string payload;
    std::uint32_t powershell_exit;
    std::string err;
  };
  // Only the first two cases reach PowerShell; they list just the menu script, which shows that
  // unlisted members in the archive are not refused. The rest fail during unpacking or
  // verification, including a product name compared case-sensitively and an entry script that is
  // present in the archive but not listed.
  const std::vector<Case> cases = {
      {"PowerShell failed", makePackage("VERARO-VM-TEST", kTestMembers, {"setup-vpn-menu.ps1"}), 1,
       "Setup failed: exit status 1\n"},
      {"PowerShell ended with 3",
       makePackage("VERARO-VM-TEST", kTestMembers, {"setup-vpn-menu.ps1"}), 3,
       "Setup failed: exit status 3\n"},
      {"no archive", "garbage", 0, "Setup failed: zip: not a valid zip file\n"},
      {"no manifest", testing::makeZip({{.name = "setup-vpn-menu.ps1", .data = "menu"}}), 0,
       "Setup failed: invalid manifest\n"},
      {"listed but absent",
       makePackage("VERARO-VM-TEST", kTestMembers, {"setup-vpn-menu.ps1", "vpn.exe"}), 0,
       "Setup failed: damaged payload: vpn.exe\n"},
      {"changed member",
       makePackage("VERARO-VM-TEST", kTestMembers, {"setup-vpn-menu.ps1", "vpn-service.exe"},
                   {{"vpn-service.exe", sha256Hex("other")}}),
       0, "Setup failed: damaged payload: vpn-service.exe\n"},
      {"product by case", makePackage("veraro-vm-test", kTestMembers, {"setup-vpn-menu.ps1"}), 0,
       "Setup failed: unknown package product\n"},
      {"entry script not listed", makePackage("VERARO-VM-TEST", kTestMembers, {"vpn-service.exe"}),
       0, "Setup failed: missing verified entry point\n"},
      {"Windows entry script absent",
       makePackage("VERARO-WINDOWS", kTestMembers, {"setup-vpn-menu.ps1"}), 0,
       "Setup failed: missing verified entry point\n"},
      {"bad entry", testing::makeZip({{.name = "a/b", .data = "x"}}), 0,
       "Setup failed: invalid payload entry\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system_.powershell_exit = c.powershell_exit;
    const std::size_t runs = system_.powershell_runs.size();
    const Run r = run({"-action", "Install"}, c.payload);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    // No work directory remains after any failure.
    EXPECT_TRUE(leftovers().empty());
    // PowerShell runs only after the whole check passed.
    EXPECT_EQ(system_.powershell_runs.size(), runs + (c.powershell_exit != 0 ? 1 : 0));
  }
}

TEST_F(SetupRunTest, FailuresBeforeTheWorkDirectory) {
  // A ProgramData lookup failure is reported before any directory is made.
  system_.program_data_error = Error::plain("cannot locate ProgramData: 80070002");
  Run r = run({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Setup failed: cannot locate ProgramData: 80070002\n");
  EXPECT_TRUE(system_.work_directories.empty());

  // A work directory of the drawn name exists already: refused, and kept.
  system_.program_data_error.reset();
  TempDir taken("veraro-programdata");
  // Fills every random byte with 0xab, so the drawn directory name is known in advance.
  class FixedRandom : public FakeSetupSystem {
   public:
    using FakeSetupSystem::FakeSetupSystem;
    Status randomBytes(std::span<std::uint8_t> out) override {
      std::fill(out.begin(), out.end(), std::uint8_t{0xab});
      return {};
    }
  } fixed(taken.path());
  // Sixteen copies of "ab" are the hex of the 16 bytes of 0xab.
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += "ab";
  }
  const std::filesystem::path existing = taken.path() / ("VERARO-Setup-" + hex);
  std::filesystem::create_directory(existing);
  std::ostringstream out;
  std::ostringstream err;
  // The run is refused with the system's "exists" text, and the directory that was already there
  // survives, so cleanup removes only a directory the run created itself.
  EXPECT_EQ(runSetup({}, "", out, err, fixed), 1);
  EXPECT_NE(err.str().find("exists"), std::string::npos) << err.str();
  EXPECT_TRUE(std::filesystem::exists(existing));
}

}  // namespace
}  // namespace veraro
