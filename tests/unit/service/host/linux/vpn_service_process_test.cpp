// The vpn-service program itself, started as a child process: refused for a
// user other than root, and as root inside a network namespace of the
// test's own: a start-up failure leaves its diagnostic, a good start answers
// "status" over the control socket and stops cleanly on SIGTERM.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "access/access.hpp"
#include "base/linux/unique_fd.hpp"
#include "base/random.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"
#include "product/messages.hpp"
#include "service/host/startup_diagnostic.hpp"
#include "signing/certificates.hpp"
#include "support/eventually.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/host/host_fixture.hpp"

// Read when building the child's environment from this process's own.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace veraro {
namespace {

using testing::TempDir;

// Passed with -owner unless a test supplies another value.
constexpr std::string_view kOwner = "S-1-5-21-1-2-3-1000";
// Default bound for an exit or a notify message. It is also the eventually limit and the signal
// loop's iteration cap.
constexpr int kExitTimeoutMs = 20000;

// The child: its standard error on a pipe, waited for through a pidfd, and
// killed when the test leaves it behind.
class ServiceProcess {
 public:
  // args follow the program path; uid, if set, is switched to in the child; extra_env entries come
  // before the inherited ones.
  struct Options {
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    std::vector<std::string> extra_env;
  };

  explicit ServiceProcess(const Options& options) {
    std::array<int, 2> pipe{-1, -1};
    // If the pipe cannot be made, pid_ stays -1 and started() reports false. O_CLOEXEC keeps both
    // ends out of the exec'd program except the end dup2 installs as standard error.
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
      return;
    }
    // argv and envp are built before fork, so the child makes only the dup2, group, user, execve
    // and _exit calls.
    std::vector<std::string> argv_text{VERARO_SERVICE_PROGRAM};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.extra_env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // The inherited NOTIFY_SOCKET is dropped (14 is the length of "NOTIFY_SOCKET="), so only a
      // value passed in extra_env reaches the child.
      if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) {
        env_text.emplace_back(*entry);
      }
    }
    std::vector<char*> envp;
    for (auto& entry : env_text) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    // In the child, supplementary groups are dropped first, then the group and then the user are
    // set to the same number. After setuid the process could no longer change its groups, which is
    // why the group comes first. Exit 126 means the switch failed; 127 means execve failed.
    if (pid_ == 0) {
      ::dup2(pipe[1], STDERR_FILENO);
      if (options.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 ||
                          ::setuid(*options.uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe[1]);
    stderr_ = pipe[0];
    if (pid_ > 0) {
      // The pidfd is opened only after a successful fork; started() needs both it and the pid.
      pidfd_ = ::pidfd_open(pid_, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // A child still running when the test ends is killed and reaped, so a failed assertion leaves no
  // process behind.
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {stderr_, pidfd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  [[nodiscard]] bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  void signal(int number) const { ::kill(pid_, number); }

  // The exit status, or none when the process did not exit in time.
  std::optional<int> waitExit(int timeout_ms = kExitTimeoutMs) {
    // The pidfd becomes readable when the process exits. waitpid then reaps it, and exited_ stops
    // the destructor from killing it. A death by signal is reported as 128 plus the signal number,
    // for example 137 for SIGKILL (9).
    pollfd fd{pidfd_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) != 1) {
      return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
      return std::nullopt;
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything written to standard error (after the process has exited).
  std::string errorOutput() const {
    std::string out;
    std::array<char, 4096> buffer{};
    // The reads block until every write end is closed, so calling this before exit waits for it.
    for (;;) {
      const ssize_t n = ::read(stderr_, buffer.data(), buffer.size());
      if (n <= 0) {
        return out;
      }
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
};

// An installation directory and a state directory as the installer makes
// them: owned by root, the state directory private.
struct Installation {
  TempDir dir{"veraro-service"};
  // Declared after dir, so dir already exists when this path is formed.
  std::filesystem::path state = dir / "state";

  Installation() {
    std::filesystem::create_directory(state);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(state.c_str(), 0700);
  }
  [[nodiscard]] std::vector<std::string> args(std::string_view owner = kOwner) const {
    return {"-config",         (dir / "client.json").string(), "-state", state.string(), "-owner",
            std::string(owner)};
  }
};

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  // The name is placed in the abstract namespace: sun_path[0] stays zero from
  // value-initialisation, the random name follows it, and the length counts that zero byte plus
  // the name with no terminator. The "@" in variable() stands for that leading zero.
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    name_ = "veraro-notify-" + randomHex(8).value();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }
  [[nodiscard]] std::string variable() const { return "NOTIFY_SOCKET=@" + name_; }
  // The next message, or empty when none came in time.
  std::string next(int timeout_ms = kExitTimeoutMs) const {
    pollfd fd{fd_.get(), POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) != 1) {
      return {};
    }
    std::array<char, 256> buffer{};
    // A datagram longer than the 256-byte buffer is cut short.
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  UniqueFd fd_;
  std::string name_;
  bool bound_ = false;
};

class VpnServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
  }
};

TEST_F(VpnServiceProcess, RefusesAUserOtherThanRootWithoutADiagnostic) {
  Installation installation;
  // The child switches to uid 65534 before exec. It must exit 1 with the Denied message and write
  // no diagnostic.
  ServiceProcess service({installation.args(), uid_t{65534}, {}});
  ASSERT_TRUE(service.started());
  EXPECT_EQ(service.waitExit(), 1);
  EXPECT_EQ(service.errorOutput(), std::string(message(Error(Code::Denied))) + "\n");
  EXPECT_FALSE(std::filesystem::exists(installation.dir / "startup-diagnostic.json"));
}

TEST_F(VpnServiceProcess, AStartUpFailureLeavesTheDiagnostic) {
  testing::ThreadNetworkNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.failure();
  Installation installation;
  // An empty JSON object as client.json makes start-up fail at configuration.
  installation.dir.write("client.json", "{}");
  ServiceProcess service({installation.args(), std::nullopt, {}});
  ASSERT_TRUE(service.started());
  EXPECT_EQ(service.waitExit(), 1);
  EXPECT_EQ(service.errorOutput(), std::string(message(Error(Code::Config))) + "\n");
  const json::Value diagnostic =
      json::Value::parse(installation.dir.read("startup-diagnostic.json"));
  EXPECT_EQ(diagnostic["stage"], "configuration");
  EXPECT_EQ(diagnostic["category"], "configuration");
}

TEST_F(VpnServiceProcess, AnswersStatusAndStopsOnSigterm) {
  // The configuration is signed with the development key, so a build trusting another key would
  // reject it.
  if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
    GTEST_SKIP() << "built with another access key";
  }
  testing::ThreadNetworkNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.failure();
  Installation installation;
  auto key = testbed::SigningKey::development();
  ASSERT_TRUE(key);
  auto ca = testbed::createCertificateAuthority();
  ASSERT_TRUE(ca);
  test::writeServiceConfig(installation.dir.path(), *key, testbed::kDevelopmentKeyId,
                           testbed::sampleAccessProfile(*ca), "wintun");
  NotifySocket notify;
  ASSERT_TRUE(notify.bound());

  ServiceProcess service({installation.args(), std::nullopt, {notify.variable()}});
  ASSERT_TRUE(service.started());
  // READY=1 must arrive before the control socket is tried.
  ASSERT_EQ(notify.next(), "READY=1");

  // "Running" comes before the start-up: the control socket follows. A root
  // caller is an administrator, whom "status" is admitted for.
  const auto transport = makeSystemControlTransport();
  ServiceRequest status;
  status.operation = std::string(kOperationStatus);
  // Starts as a failure, so the assertion after a timeout has an error to print.
  Result<ServiceReply> reply = fail(Code::Unavailable);
  EXPECT_TRUE(testing::eventually(
      [&] {
        reply = callVPNService(Context::background(), status, *transport);
        return reply.has_value();
      },
      std::chrono::milliseconds(kExitTimeoutMs)));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->state, "idle");
  EXPECT_FALSE(reply->is_protected);

  service.signal(SIGTERM);
  // SIGTERM brings STOPPING=1, then exit 0 with nothing on standard error and no diagnostic left.
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(service.waitExit(), 0);
  EXPECT_EQ(service.errorOutput(), "");
  EXPECT_FALSE(std::filesystem::exists(installation.dir / "startup-diagnostic.json"));
}

// Stop signals that keep coming while the service winds down, and after it
// has stopped, are taken as the one stop: the exit status stays the
// service's own, never the signal's.
TEST_F(VpnServiceProcess, StopSignalsDuringTheWindDownEndItCleanly) {
  if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
    GTEST_SKIP() << "built with another access key";
  }
  testing::ThreadNetworkNamespace ns;
  ASSERT_TRUE(ns.entered()) << ns.failure();
  Installation installation;
  auto key = testbed::SigningKey::development();
  ASSERT_TRUE(key);
  auto ca = testbed::createCertificateAuthority();
  ASSERT_TRUE(ca);
  test::writeServiceConfig(installation.dir.path(), *key, testbed::kDevelopmentKeyId,
                           testbed::sampleAccessProfile(*ca), "wintun");
  // Each stop signal is tried as the first one.
  for (const int first : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(first);
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    ServiceProcess service({installation.args(), std::nullopt, {notify.variable()}});
    ASSERT_TRUE(service.started());
    ASSERT_EQ(notify.next(), "READY=1");
    service.signal(first);
    std::optional<int> status;
    // The loop alternates SIGTERM and SIGINT, waiting up to 1 ms after each, until the process
    // exits or kExitTimeoutMs signals have been sent.
    for (int sent = 0; !status && sent < kExitTimeoutMs; ++sent) {
      service.signal(sent % 2 == 0 ? SIGTERM : SIGINT);
      status = service.waitExit(1);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(service.errorOutput(), "");
    EXPECT_FALSE(std::filesystem::exists(installation.dir / "startup-diagnostic.json"));
  }
}

}  // namespace
}  // namespace veraro
