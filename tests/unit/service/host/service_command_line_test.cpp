/*
 * Drives runServiceMain with argument vectors and a stub service body, then checks the exit code,
 * the text written to both streams and whether the body ran with the parsed installation. runMain
 * captures the output and error streams in string streams and keeps a copy of the installation the
 * body received. The body returns a chosen Status, so both the success and failure exits can be
 * reached. Well-formed lines must reach the body and exit 0. Every malformed line must exit 2 with
 * the parameters message and must not run the body. A failed body exits 1 with its error's
 * message.
 */
#include "service/host/service_command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "product/messages.hpp"

namespace veraro {
namespace {

// Collects one run's results for the expectations below.
struct MainRun {
  // Starts at -1, so a run that never set it fails every exit-code expectation.
  int code = -1;
  std::string out;
  std::string err;
  // Stays empty unless the service body was called.
  std::optional<ServiceInstallation> ran;
};

MainRun runMain(const std::vector<std::string>& args, Status result = {}) {
  MainRun run;
  std::ostringstream out;
  std::ostringstream err;
  // The callback copies the installation it is handed, which proves the body was reached, and
  // returns result; result defaults to success.
  run.code = runServiceMain(args, out, err, [&](const ServiceInstallation& installation) {
    run.ran = installation;
    return result;
  });
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(ServiceCommandLine, TakesTheThreeOptionsInEitherForm) {
  // The three lines vary the option form (separate value or =value), the number of dashes and the
  // order, yet each must give the same three fields.
  const std::vector<std::vector<std::string>> lines = {
      {"-config", "C:\\svc\\client.json", "-state", "C:\\svc\\state", "-owner", "S-1-5-21-1-2-3-4"},
      {"-owner=S-1-5-21-1-2-3-4", "-state=C:\\svc\\state", "-config=C:\\svc\\client.json"},
      {"--config", "C:\\svc\\client.json", "-state", "C:\\svc\\state", "-owner=S-1-5-21-1-2-3-4"},
  };
  for (const auto& line : lines) {
    const MainRun run = runMain(line);
    EXPECT_EQ(run.code, 0);
    ASSERT_TRUE(run.ran);
    EXPECT_EQ(run.ran->config, std::filesystem::path("C:\\svc\\client.json"));
    EXPECT_EQ(run.ran->state, std::filesystem::path("C:\\svc\\state"));
    EXPECT_EQ(run.ran->owner, "S-1-5-21-1-2-3-4");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ServiceCommandLine, AnythingElseEndsWithTwoAndTheParametersMessage) {
  // The lines cover an empty line, a missing owner, and an empty owner in both forms. They also
  // cover a trailing word (with or without --), an unknown option, an option without its value,
  // -h, and --build-info mixed with other options.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-config", "c.json", "-state", "state"},
      {"-config", "c.json", "-state", "state", "-owner", ""},
      {"-config", "c.json", "-state", "state", "-owner="},
      {"-config", "c.json", "-state", "state", "-owner", "S-1-5-21-1-2-3-4", "extra"},
      {"-config", "c.json", "-state", "state", "-owner", "S-1-5-21-1-2-3-4", "--", "extra"},
      {"-config", "c.json", "-state", "state", "-owner", "S-1-5-21-1-2-3-4", "-other", "x"},
      {"-config", "c.json", "-state", "state", "-owner"},
      {"-h"},
      {"--build-info", "-config", "c.json"},
  };
  for (const auto& line : lines) {
    const MainRun run = runMain(line);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(line);
    EXPECT_EQ(run.err, "Service installation parameters are required.\n");
    EXPECT_FALSE(run.ran);
  }
}

// --build-info given alone prints JSON on standard output and exits 0 without running the service.
TEST(ServiceCommandLine, BuildInformationAndTheResultOfTheService) {
  const MainRun info = runMain({"--build-info"});
  EXPECT_EQ(info.code, 0);
  EXPECT_TRUE(info.out.starts_with("{\"access_channel\":")) << info.out;
  EXPECT_FALSE(info.ran);

  const std::vector<std::string> line = {"-config", "c.json", "-state",
                                         "s",       "-owner", "S-1-5-21-9"};
  // A Denied failure from the body exits 1, and err shows the message for the code rather than the
  // detail text.
  const MainRun denied = runMain(line, fail(Code::Denied, "not LocalSystem"));
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.err, std::string(message(Error(Code::Denied))) + "\n");
  EXPECT_EQ(runMain(line).code, 0);
}

}  // namespace
}  // namespace veraro
