// The testbed-gateway program: started with the example accounts file, it
// announces its URLs, serves a real sign-in and stops on SIGTERM.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/gateway_session.hpp"
#include "unit/config/config_fixture.hpp"

// Declared here so posix_spawn below hands the child this process's environment.
extern char** environ;

namespace veraro {
namespace {

using namespace std::chrono_literals;

// The program's first line of output, or "" after `limit`.
std::string firstLine(int fd, std::chrono::milliseconds limit) {
  // Reads are appended until a newline shows up, so a line that arrives in several pieces is still
  // joined.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    // The time left is recomputed on each pass so the total wait stays within `limit`; once it
    // reaches zero, or poll times out or fails, the result is "".
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return "";
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A return of 0 means the child closed its stdout, for example by exiting, before writing a
    // full line.
    if (n <= 0) {
      return "";
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Any bytes after the first newline are dropped.
  return line.substr(0, line.find('\n'));
}

std::string valueOf(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key + "=");
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t begin = at + key.size() + 1;
  // Returns the text after "key=" up to the next space, or to the end; for "a=1 b=2" and key "b":
  // at=4, begin=6, find gives npos, so substr takes "2".
  return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(TestbedGatewayProgram, ServesASignInUntilTerminated) {
  test::ConfigDir dir;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and the child closes its own copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {VERARO_TESTBED_GATEWAY_PROGRAM, "-accounts",
                                   VERARO_TESTBED_ACCOUNTS_EXAMPLE, "-out", dir.path().string()};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);

  const std::string ready = firstLine(out[0], 10s);
  ::close(out[0]);
  EXPECT_TRUE(ready.starts_with("testbed-gateway ready ")) << ready;
  const std::string gateway = valueOf(ready, "gateway");
  const std::string enrollment = valueOf(ready, "enrollment");
  // Without a gateway URL the sign-in is skipped but the SIGTERM below still runs, so the child is
  // always killed and reaped.
  if (!gateway.empty()) {
    Config config;
    config.endpoint = gateway;
    config.enrollment_endpoint = enrollment;
    // gateway-ca.pem is read from the directory passed to the program as -out.
    config.ca_file = (dir.path() / "gateway-ca.pem").string();
    config.account = "alice";
    ClientEnvironment env;
    env.trust = AccessTrust{};
    auto client = GatewaySession::create(config, std::move(env));
    ASSERT_TRUE(client) << client.error().text();
    auto signed_in =
        (*client)->login(Context::background(), "alice", SecretString("alice-test-password"));
    EXPECT_TRUE(signed_in) << signed_in.error().text();
    auto refreshed =
        (*client)->refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip");
    EXPECT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "enrollment-ca.pem"));
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A clean exit with status 0 is expected after SIGTERM, not death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veraro
