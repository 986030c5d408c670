/*
 * Drives runControl with argument vectors, captures both output streams and every operation passed
 * to a fake service, and checks exit codes and printed text. Unknown or wrongly cased commands,
 * and extra arguments to status, disconnect or --build-info, print the usage line with exit 2.
 * Wrong path counts for the access commands print the configuration message with exit 1 instead.
 * The access steps share one scratch directory and run in order, so each depends on the files the
 * earlier steps left behind.
 */
#include "cli/control_dispatch.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "unit/access/access_fixture.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage = "Usage: vpn-control.exe status|disconnect\n";
constexpr std::string_view kConfigText = "无法验证接入设置，请修复安装或联系管理员。\n";
constexpr std::string_view kTrustText = "安全校验失败，已停止操作，请联系管理员。\n";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> serviceCalls;
};

class ControlCommand : public ::testing::Test {
 protected:
  test::AccessSigner signer = test::AccessSigner::create();
  test::ScratchDir dir;

  Outcome run(const std::vector<std::string>& args) {
    Outcome result;
    std::ostringstream out;
    std::ostringstream err;
    // The fake records each operation and answers with an idle line and exit 0, so the service
    // tests see that line passed through to out unchanged.
    const ServiceCommand service = [&](std::string_view operation, std::ostream& serviceOut,
                                       std::ostream&) {
      result.serviceCalls.emplace_back(operation);
      serviceOut << "{\"state\":\"idle\"}\n";
      return 0;
    };
    result.code = runControl(args, out, err, service, signer.trust());
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  [[nodiscard]] std::string path(std::string_view name) const { return (dir / name).string(); }
};

TEST_F(ControlCommand, DispatchAndArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view err;
  };
  const std::string p = path("profile.json");
  const std::string o = path("out/client.json");
  // verify-access takes exactly one path and prepare-access two or three. Outside those counts the
  // command fails before touching the directory, which must stay empty.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"help"}, 2, kUsage},
      {{"Status"}, 2, kUsage},
      {{"status", "now"}, 2, kUsage},
      {{"disconnect", "--force"}, 2, kUsage},
      {{"--build-info", "x"}, 2, kUsage},
      {{"-build-info"}, 2, kUsage},
      {{"Verify-Access", p}, 2, kUsage},
      {{"verify-access"}, 1, kConfigText},
      {{"verify-access", p, p}, 1, kConfigText},
      {{"prepare-access"}, 1, kConfigText},
      {{"prepare-access", p}, 1, kConfigText},
      {{"prepare-access", p, o, o, o}, 1, kConfigText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.serviceCalls.empty());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing may be touched";
  }
}

TEST_F(ControlCommand, ServiceAndBuildInfoCommands) {
  for (const std::string operation : {"status", "disconnect"}) {
    const Outcome r = run({operation});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.serviceCalls, std::vector<std::string>{operation});
    EXPECT_EQ(r.out, "{\"state\":\"idle\"}\n");
  }
  // The build-info line is JSON that starts with the access_channel member and writes nothing to
  // err.
  const Outcome info = run({"--build-info"});
  EXPECT_EQ(info.code, 0);
  EXPECT_TRUE(info.out.starts_with("{\"access_channel\":")) << info.out;
  EXPECT_EQ(info.err, "");
}

TEST_F(ControlCommand, AccessCommandsPrintOneLine) {
  // damaged.json is a valid signed profile plus one trailing byte. moved.json is signed with
  // sequence 2 and a different gateway.
  test::writeFile(dir / "profile.json", signer.sign(signer.profile()));
  auto moved = signer.profile();
  moved.gateway = "https://gateway2.veraro.invalid";
  moved.sequence = 2;
  test::writeFile(dir / "moved.json", signer.sign(moved));
  test::writeFile(dir / "damaged.json", signer.sign(signer.profile()) + "x");
  const std::string out = path("conf/client.json");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string_view out;
    std::string_view err;
  };
  // A missing profile counts as a trust failure, not a configuration one. The optional third path
  // names an existing client file: the same profile preserves it, and a missing file is a
  // configuration error. The sequence-2 profile replaces it and asks for reauthentication. Going
  // back to the first profile afterwards is refused as a downgrade.
  const std::vector<Case> steps = {
      {{"verify-access", path("profile.json")}, 0, "verified\n", ""},
      {{"verify-access", path("damaged.json")}, 1, "", kTrustText},
      {{"verify-access", path("missing.json")}, 1, "", kTrustText},
      {{"prepare-access", path("damaged.json"), out}, 1, "", kTrustText},
      {{"prepare-access", path("profile.json"), out}, 0, "installed\n", ""},
      {{"prepare-access", path("profile.json"), out, out}, 0, "preserved\n", ""},
      {{"prepare-access", path("profile.json"), out, path("missing.json")}, 1, "", kConfigText},
      {{"prepare-access", path("moved.json"), out, out},
       0,
       "replaced_reauthentication_required\n",
       ""},
      {{"prepare-access", path("profile.json"), out, out}, 1, "", kTrustText},  // downgrade
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace veraro
