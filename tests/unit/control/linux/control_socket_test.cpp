// The control protocol on the real abstract socket, with callers and fake
// servers running as other users in child processes. Each test runs in a
// fresh network namespace, which scopes abstract socket names, so the fixed
// endpoint name collides with nothing else on the machine.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/json.hpp"
#include "control/accounts.hpp"
#include "control/linux/linux_accounts.hpp"
#include "control/service_protocol.hpp"
#include "fakes/fake_control_transport.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Uids for the owner, an administrator and an unprivileged caller; children take them with setuid,
// which needs no account entry for the uid.
constexpr uid_t kOwnerUid = 4321;
constexpr uid_t kAdminUid = 4242;
constexpr uid_t kNobody = 65534;
// Children write their report on this descriptor, which runChild connects to its pipe.
constexpr int kResultFd = 3;

// Builds a request; operations that take no credentials leave account and password empty.
ServiceRequest request(std::string operation, std::string account = {}, std::string password = {}) {
  ServiceRequest out;
  out.operation = std::move(operation);
  out.account = std::move(account);
  out.password = std::move(password);
  return out;
}

// Reports go to the descriptor named in VERARO_TEST_RESULT_FD, or to standard output when it is
// unset; the result of the write is ignored.
void writeResult(const std::string& line) {
  const char* fd_text = std::getenv("VERARO_TEST_RESULT_FD");
  const int fd = fd_text == nullptr ? 1 : std::atoi(fd_text);
  (void)!::write(fd, line.data(), line.size());
}

// --- helpers run in child processes ---------------------------------------

// Calls the service with the request in VERARO_TEST_REQUEST and reports
// "reply <json>" or "error <code>".
TEST(ControlSocketChild, DISABLED_Call) {
  const char* text = std::getenv("VERARO_TEST_REQUEST");
  ASSERT_NE(text, nullptr);
  ServiceRequest call;
  // The request must decode within kServiceFrameLimit, the limit the service itself applies.
  ASSERT_TRUE(json::decodeJSON(text, kServiceFrameLimit, call));
  auto transport = makeSystemControlTransport();
  auto reply = callVPNService(Context::background(), call, *transport);
  // The report has no newline, so the parent compares the whole output with one expected line.
  writeResult(reply ? "reply " + json::encodeJSON(*reply)
                    : "error " + std::string(codeText(reply.error().code())));
}

// Binds the endpoint name, reports "ready", takes one client and reports
// "bytes <n>": how much the client wrote before closing.
TEST(ControlSocketChild, DISABLED_FakeServer) {
  // sun_path[0] stays zero, which makes the name abstract; the length counts that NUL and the name
  // but no terminator, and must match how the real endpoint is bound or the name differs.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, kControlEndpointName.data(), kControlEndpointName.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kControlEndpointName.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, 4) != 0) {
    writeResult("bind failed\n");
    return;
  }
  writeResult("ready\n");
  pollfd ready{fd, POLLIN, 0};
  // Waits up to 5 s for a client to connect.
  if (::poll(&ready, 1, 5000) != 1) {
    writeResult("no client\n");
    return;
  }
  const int client = ::accept(fd, nullptr, nullptr);
  std::size_t total = 0;
  char buffer[256];
  // Counts bytes until the client closes, a read fails, or 2 s pass without data; a client that
  // refuses the server should write nothing.
  for (pollfd in{client, POLLIN, 0}; ::poll(&in, 1, 2000) == 1;) {
    const ssize_t count = ::read(client, buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    total += static_cast<std::size_t>(count);
  }
  writeResult("bytes " + std::to_string(total) + "\n");
}

// --- the parent's side ------------------------------------------------------

struct ChildRun {
  std::string output;
  // Stays -1 when the child was killed or did not exit normally.
  int exit_status = -1;
};

// Runs one helper above from `program` in a child with the given identity and
// collects what it reports. `on_line` sees the first line as soon as it
// arrives (for servers that must be ready before the test goes on).
ChildRun runChild(const fs::path& program, const std::string& helper, uid_t uid, gid_t gid,
                  std::vector<gid_t> groups, const std::string& request_json,
                  const std::function<void(const std::string&)>& on_first_line = {}) {
  // Both pipe ends are close-on-exec; dup2 clears that flag on the copy at kResultFd, so only that
  // copy stays open in the exec'd program.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return {};
  }
  // Everything the child needs is built before fork: it may only make
  // system calls until it has exec'd.
  const std::string filter = "--gtest_filter=ControlSocketChild." + helper;
  const std::string request_env = "VERARO_TEST_REQUEST=" + request_json;
  const std::string fd_env = "VERARO_TEST_RESULT_FD=" + std::to_string(kResultFd);
  const std::string path = program.string();
  std::vector<char*> argv{const_cast<char*>(path.c_str()), const_cast<char*>(filter.c_str()),
                          const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  // The child's environment holds only these two variables.
  std::vector<char*> envp{const_cast<char*>(request_env.c_str()), const_cast<char*>(fd_env.c_str()),
                          nullptr};
  // The child's standard output and error go to /dev/null, so the gtest output of the exec'd
  // binary cannot mix with its report.
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 first, then setgroups and setgid while still root, setuid last, since after setuid the
    // child can no longer change its groups. Exit 126 means setup failed, 127 that execve failed.
    if (::dup2(pipe_fds[1], kResultFd) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0 ||
        ::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(pipe_fds[1]);
  ChildRun run;
  char buffer[512];
  bool first_line_seen = false;
  // Reads until end of file, which comes once every copy of the write end is closed, normally when
  // the child exits. 15 s without data counts as a stall and the child is killed.
  for (;;) {
    pollfd in{pipe_fds[0], POLLIN, 0};
    if (::poll(&in, 1, 15000) != 1) {
      ADD_FAILURE() << "child " << helper << " stalled";
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(count));
    // on_first_line runs once, on this thread, while the child is still running; the fake-server
    // test uses it to make its call while the server waits.
    if (on_first_line && !first_line_seen && run.output.find('\n') != std::string::npos) {
      first_line_seen = true;
      on_first_line(run.output.substr(0, run.output.find('\n')));
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The running test binary, so children can run the disabled helpers from it.
fs::path ownExecutable() {
  return fs::read_symlink("/proc/self/exe");
}

// Callers other than root see the serving process's executable only through
// its command line, which must name it by absolute path.
bool startedByAbsolutePath() {
  // The first NUL-terminated field of cmdline is the program as it was started.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string program;
  std::getline(in, program, '\0');
  return program.starts_with('/');
}

// Abstract names appear in the socket table prefixed by "@"; thread-self gives the calling
// thread's network namespace, the one the fixture entered.
bool endpointBound() {
  std::ifstream in("/proc/thread-self/net/unix");
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with(" @" + std::string(kControlEndpointName))) {
      return true;
    }
  }
  return false;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  // Tests skip unless run as root and able to enter a private network namespace; owner_ is the SID
  // of kOwnerUid, the account the server treats as its owner.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the service end must run as root";
    }
    netns_.emplace();
    if (!netns_->entered()) {
      GTEST_SKIP() << "cannot enter a private network namespace: " << netns_->failure();
    }
    owner_ = *linux_accounts::sidForUid(kOwnerUid);
  }

  void TearDown() override {
    stopServer();
    netns_.reset();
  }

  // The server runs on its own thread with a cancellable context, and window goes to ServeOptions
  // as the time a client has to send its frame. The handler records each operation under mu_ and
  // always answers with handlerReply. The method then polls every 5 ms, for up to 5 s, until the
  // name is bound.
  void startServer(std::chrono::milliseconds window) {
    serve_ctx_ = Context::withCancel(Context::background());
    server_ = std::jthread([this, window] {
      served_ = serveVPNService(
          serve_ctx_, owner_,
          [this](const Context&, const ServiceRequest& r) {
            std::lock_guard lock(mu_);
            handled_.push_back(r.operation);
            return handlerReply();
          },
          *transport_, ServeOptions{window});
    });
    const auto until = Clock::now() + 5s;
    while (!endpointBound() && Clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(endpointBound());
  }

  // Returns how long the server took to stop.
  Clock::duration stopServer() {
    if (!server_.joinable()) {
      return {};
    }
    const auto started = Clock::now();
    serve_ctx_.cancel();
    server_.join();
    return Clock::now() - started;
  }

  static ServiceReply handlerReply() {
    ServiceReply reply;
    reply.state = "connected";
    reply.account = "alice";
    reply.view.emplace();
    reply.view->region = "eu";
    return reply;
  }
  // Stripped is what callers other than the owner should receive.
  enum class Details { Stripped, Kept };  // account and view, for the owner only
  // The JSON a caller should get back, built from the same reply the handler returns.
  static std::string replyText(Details details) {
    ServiceReply reply = handlerReply();
    if (details == Details::Stripped) {
      reply.account.clear();
      reply.view.reset();
    }
    return json::encodeJSON(reply);
  }

  // Returns a copy under the lock, since the server thread may still append.
  std::vector<std::string> handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

  // Sends `bytes` on a raw connection and returns what came back before the
  // server closed, or nullopt when it did not close within `limit`.
  std::optional<std::string> exchangeRaw(const std::string& bytes, Clock::duration limit) {
    // One timeout covers connect, every write and every read together.
    const Context ctx = Context::withTimeout(Context::background(), limit);
    auto connection = transport_->connect(ctx);
    EXPECT_TRUE(connection && *connection);
    if (!connection || !*connection) {
      return std::nullopt;
    }
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
    // Writes may be partial, so the rest of the span is sent in turn.
    while (!rest.empty()) {
      auto count = (*connection)->write(ctx, rest);
      if (!count) {
        break;  // the server may close before taking everything
      }
      rest = rest.subspan(*count);
    }
    std::string received;
    std::array<std::uint8_t, 256> buffer{};
    for (;;) {
      auto count = (*connection)->read(ctx, buffer);
      // A read error, including the timeout, gives nullopt; zero bytes means the server closed,
      // and what arrived so far is returned.
      if (!count) {
        return std::nullopt;
      }
      if (*count == 0) {
        return received;
      }
      received.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
  }

  // One transport is shared by the server and the in-process callers.
  std::unique_ptr<ControlTransport> transport_ = makeSystemControlTransport();
  std::string owner_;
  Context serve_ctx_ = Context::background();
  std::jthread server_;
  Status served_;
  std::mutex mu_;
  std::vector<std::string> handled_;
  // Left last in TearDown, after stopServer, so the server stops before the namespace is left.
  std::optional<testing::ThreadNetworkNamespace> netns_;
};

// Uid 0 maps to "S-1-5-18" and other uids to "S-1-5-21-<machine part>-<uid>". Dropping four
// characters removes "1000" and "1001", leaving the same machine part. The admin group counts as
// primary or as a supplementary group, while gid 0 alone does not.
TEST(LinuxAccounts, SIDsAndAdministrators) {
  EXPECT_EQ(linux_accounts::sidForUid(0), "S-1-5-18");
  auto user = linux_accounts::sidForUid(1000);
  ASSERT_TRUE(user) << user.error().text();
  // One machine-wide domain part, followed by the uid.
  EXPECT_TRUE(isCanonicalSID(*user)) << *user;
  EXPECT_TRUE(user->starts_with("S-1-5-21-") && user->ends_with("-1000")) << *user;
  auto other = linux_accounts::sidForUid(1001);
  ASSERT_TRUE(other);
  EXPECT_EQ(user->substr(0, user->size() - 4), other->substr(0, other->size() - 4));

  const group* sudo = ::getgrnam("sudo");
  if (sudo == nullptr) {
    sudo = ::getgrnam("wheel");
  }
  ASSERT_NE(sudo, nullptr) << "no sudo or wheel group";
  const gid_t admin_gid = sudo->gr_gid;
  const std::vector<gid_t> none;
  const std::vector<gid_t> admins{100, admin_gid};
  EXPECT_TRUE(linux_accounts::isAdministrator(0, 0, none));
  EXPECT_TRUE(linux_accounts::isAdministrator(1000, 1000, admins));
  EXPECT_TRUE(linux_accounts::isAdministrator(1000, admin_gid, none));
  EXPECT_FALSE(linux_accounts::isAdministrator(1000, 1000, none));
  EXPECT_FALSE(linux_accounts::isAdministrator(1000, 0, std::vector<gid_t>{0, 100}));
}

// The checks of a process held by a pidfd, against a made-up /proc.
TEST(LinuxAccounts, TheServiceProcessMustBeTheOneThePidfdHolds) {
  // A fake proc tree is built under a temporary directory; the program file is created by root and
  // so owned by root.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the service's program must be owned by root";
  }
  const ::veraro::testing::TempDir temp("veraro-proc");
  const fs::path& root = temp.path();
  const fs::path program = root / "service";
  std::ofstream(program) << "#!/bin/true\n";
  constexpr pid_t kPid = 4242;
  constexpr std::uint64_t kStarted = 987654;
  const fs::path process = root / "proc" / std::to_string(kPid);
  fs::create_directories(process);
  fs::create_symlink(program, process / "exe");
  std::ofstream(process / "cmdline") << program.string() << '\0';
  // Writes status with the given Uid line, and stat with the start time as field 22: pid, command,
  // state, parent, fields 5 to 21, then the time.
  const auto describe = [&](const std::string& uid_line, std::uint64_t started) {
    std::ofstream(process / "status")
        << "Name:\tservice\nUid:\t" << uid_line << "\nGid:\t0\t0\t0\t0\n";
    // A command name with spaces and a parenthesis must not shift the fields.
    std::ofstream stat(process / "stat");
    stat << kPid << " (ser) vice) S 1";
    for (int field = 5; field <= 21; ++field) {
      stat << ' ' << field;
    }
    stat << ' ' << started << " 23 24\n";
  };

  // alive is a pidfd for this process; exited is one for a child that has been reaped. kPid exists
  // only in the fake tree, so whether the process is alive can come only from the pidfd.
  const int alive = ::pidfd_open(::getpid(), 0);
  ASSERT_GE(alive, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  const int exited = ::pidfd_open(child, 0);
  ASSERT_GE(exited, 0);
  ::waitpid(child, nullptr, 0);

  struct Case {
    std::string name;
    int pidfd;
    uid_t recorded_uid;
    std::string uid_line;
    std::uint64_t started;
    mode_t mode;
    bool installed;
  };
  const std::string root_uids = "0\t0\t0\t0";
  // Each case differs from "the service" in exactly one respect, and only that one is accepted as
  // installed.
  for (const Case& c : {
           Case{"the service", alive, 0, root_uids, kStarted, 0755, true},
           Case{"started at another time: another process", alive, 0, root_uids, kStarted + 1, 0755,
                false},
           Case{"the pidfd's process has exited", exited, 0, root_uids, kStarted, 0755, false},
           Case{"recorded as another user", alive, 1000, root_uids, kStarted, 0755, false},
           Case{"effective uid 0 only", alive, 0, "1000\t0\t0\t0", kStarted, 0755, false},
           Case{"program writable by its group", alive, 0, root_uids, kStarted, 0775, false},
       }) {
    SCOPED_TRACE(c.name);
    describe(c.uid_line, c.started);
    fs::permissions(program, static_cast<fs::perms>(c.mode));
    const linux_accounts::PeerProcess peer{
        .pidfd = c.pidfd, .pid = kPid, .uid = c.recorded_uid, .start_time = kStarted};
    // The start time must be read correctly whatever the case.
    EXPECT_EQ(linux_accounts::processStartTime(kPid, (root / "proc").string()), c.started);
    EXPECT_EQ(linux_accounts::installedServiceProcess(peer, (root / "proc").string()), c.installed);
  }
  ::close(alive);
  ::close(exited);
}

// Each malformed frame gets the connection closed with no reply, and none reaches the handler.
// Root is then answered for status and disconnect without details, connect is refused with
// Code::Unavailable, and only the two answered operations reach the handler.
TEST_F(ControlSocketTest, MalformedFramesAreDroppedWithoutReplyAndServingGoesOn) {
  startServer(5s);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"length 0", testing::controlFrame("")},
      {"length 8,193", std::string("\x00\x00\x20\x01", 4) + std::string(8193, ' ')},
      {"not JSON", testing::controlFrame("status please")},
      {"trailing bytes", testing::controlFrame(R"({"version":1,"operation":"status"}{})")},
      {"unknown key", testing::controlFrame(R"({"version":1,"operation":"status","as":"x"})")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Closed at once, well before the exchange window ends.
    EXPECT_EQ(exchangeRaw(bytes, 2s), "");
  }
  EXPECT_TRUE(handled().empty());

  // Root is an administrator but not the owner: answered, without details.
  auto reply = callVPNService(Context::background(), request("status"), *transport_);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(json::encodeJSON(*reply), replyText(Details::Stripped));
  reply = callVPNService(Context::background(), request("disconnect"), *transport_);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(reply->view.has_value());
  reply = callVPNService(Context::background(), request("connect", "alice", "pw"), *transport_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Unavailable);
  EXPECT_EQ(handled(), (std::vector<std::string>{"status", "disconnect"}));

  // The server stops promptly when its context ends.
  EXPECT_LT(stopServer(), 500ms);
  // Serving ended by cancellation returns a failed status.
  ASSERT_FALSE(served_);
  EXPECT_FALSE(endpointBound());
}

// A client that sends nothing, only 2 header bytes, or the first 10 bytes of a frame is held until
// the window ends. With a 400 ms window and a 50 ms head start, the next caller's wait must be at
// least 300 ms and under 1.4 s.
TEST_F(ControlSocketTest, SilentAndHalfFrameClientsAreDroppedAtTheWindow) {
  constexpr auto kWindow = 400ms;
  startServer(kWindow);
  for (std::string stalled :
       {std::string(), std::string("\x00\x00", 2),
        testing::controlFrame(R"({"version":1,"operation":"status"})").substr(0, 10)}) {
    SCOPED_TRACE(stalled.size());
    std::optional<std::string> dropped;
    std::jthread stalling([&] { dropped = exchangeRaw(stalled, 5s); });
    std::this_thread::sleep_for(50ms);  // the stalled client is being served
    const auto started = Clock::now();
    auto reply = callVPNService(Context::background(), request("status"), *transport_);
    const auto waited = Clock::now() - started;
    stalling.join();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(dropped, "");
    EXPECT_GE(waited, kWindow - 100ms);
    EXPECT_LT(waited, kWindow + 1s);
  }
}

// Callers run as other users in child processes. The owner gets full replies to connect and
// status; uid 65534 and kOwnerUid + 1 get gateway_unavailable without reaching the handler. An
// administrator gets status without details and is refused connect, so the handler sees only
// connect, status, status.
TEST_F(ControlSocketTest, CallersAreAdmittedByAccount) {
  if (!startedByAbsolutePath()) {
    GTEST_SKIP() << "run the test binary by its absolute path: other users' clients check the "
                    "server's executable through its command line";
  }
  startServer(5s);
  const fs::path self = ownExecutable();
  // Each child takes the uid as its gid, with the given supplementary groups.
  const auto call = [&](uid_t uid, std::vector<gid_t> groups, const ServiceRequest& r) {
    auto run = runChild(self, "DISABLED_Call", uid, uid, std::move(groups), json::encodeJSON(r));
    EXPECT_EQ(run.exit_status, 0) << run.output;
    return run.output;
  };

  EXPECT_EQ(call(kOwnerUid, {}, request("connect", "alice", "pw")),
            "reply " + replyText(Details::Kept));
  EXPECT_EQ(call(kOwnerUid, {}, request("status")), "reply " + replyText(Details::Kept));
  EXPECT_EQ(call(kNobody, {}, request("status")), "error gateway_unavailable");
  EXPECT_EQ(call(kOwnerUid + 1, {}, request("disconnect")), "error gateway_unavailable");

  const group* admins = nullptr;
  for (const char* name : {"sudo", "wheel", "admin"}) {
    if ((admins = ::getgrnam(name)) != nullptr) {
      break;
    }
  }
  if (admins != nullptr) {
    const gid_t admin_gid = admins->gr_gid;
    EXPECT_EQ(call(kAdminUid, {admin_gid}, request("status")),
              "reply " + replyText(Details::Stripped));
    EXPECT_EQ(call(kAdminUid, {admin_gid}, request("connect", "alice", "pw")),
              "error gateway_unavailable");
  } else {
    ADD_FAILURE() << "no sudo, wheel or admin group on this machine";
  }
  EXPECT_EQ(handled(), (std::vector<std::string>{"connect", "status", "status"}));
}

// Two fake servers bind the endpoint: the test binary running as uid 65534, and a group-writable
// copy running as root. The client must refuse each with Code::Denied, and the server must see no
// bytes at all, giving the output "ready\nbytes 0\n".
TEST_F(ControlSocketTest, FakeServersAreRefusedBeforeTheRequestIsWritten) {
  const fs::path self = ownExecutable();
  // A group-writable copy run by root breaks the executable rule.
  const ::veraro::testing::TempDir temp("veraro-fake-server");
  const fs::path copy = temp / "server";
  fs::copy_file(self, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0775), 0);

  struct Case {
    std::string name;
    fs::path program;
    uid_t uid;
  };
  for (const Case& c :
       {Case{"unprivileged", self, kNobody}, Case{"writable executable", copy, 0}}) {
    SCOPED_TRACE(c.name);
    // Set only inside the callback, while the fake server is waiting; it stays empty if the server
    // never reported a first line.
    std::optional<Result<ServiceReply>> reply;
    auto run = runChild(
        c.program, "DISABLED_FakeServer", c.uid, c.uid, {}, "", [&](const std::string& line) {
          // A failed assertion here returns only from the callback, and the empty reply then fails
          // the test below.
          ASSERT_EQ(line, "ready");
          reply = callVPNService(Context::background(), request("status"), *transport_);
        });
    ASSERT_TRUE(reply.has_value()) << run.output;
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().code(), Code::Denied) << reply->error().text();
    EXPECT_EQ(run.output, "ready\nbytes 0\n");
  }
}

// The kernel records the credentials of the process that called listen().
// When that process is gone, its process id can name another root process
// while the listening socket lives on in other hands; the client must judge
// the process that listened, not whoever holds its number now.
TEST_F(ControlSocketTest, AListenerWhosePidWasReusedIsRefused) {
  // Non-blocking, so the later accept4 returns at once when no connection is queued.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, kControlEndpointName.data(), kControlEndpointName.size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + kControlEndpointName.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), length), 0);

  // A child listens on the shared socket and exits; this process keeps it.
  const pid_t listened = ::fork();
  // The child calls listen on the inherited socket and exits, so the credentials the kernel
  // recorded name a process that no longer exists.
  if (listened == 0) {
    ::_exit(::listen(listener, 4) == 0 ? 0 : 1);
  }
  ASSERT_GT(listened, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(listened, &status, 0), listened);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Another root process, running this test's executable, takes the number.
  pid_t wanted = listened;
  // clone3 with set_tid asks for exactly the listener's old pid; the new child does nothing but
  // wait in pause until it is killed.
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  const long reused = ::syscall(SYS_clone3, &args, sizeof args);
  if (reused == 0) {
    for (;;) {
      ::pause();
    }
  }
  if (reused < 0) {
    ::close(listener);
    GTEST_SKIP() << "cannot choose a process id (clone3 set_tid): " << std::strerror(errno);
  }
  const auto reap = [&] {
    ::kill(static_cast<pid_t>(reused), SIGKILL);
    ::waitpid(static_cast<pid_t>(reused), nullptr, 0);
    ::close(listener);
  };
  // The process holding the number must pass the installed-service check by itself, or a refusal
  // would not show that the pid reuse was caught.
  if (!installedServicePID(static_cast<std::uint32_t>(reused))) {
    reap();
    GTEST_SKIP() << "the test executable is writable by others than root, so the process that "
                    "took the number would be refused on its own";
  }

  // Nobody accepts, so the client's connection waits in the backlog; accepting it afterwards and
  // reading 0 shows the client closed without writing, and -1 means accept found nothing.
  auto reply = callVPNService(Context::background(), request("status"), *transport_);
  // The connection waits in the backlog; nothing may have been written to it.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  std::array<char, 64> buffer{};
  const ssize_t received = accepted < 0 ? -1 : ::read(accepted, buffer.data(), buffer.size());
  if (accepted >= 0) {
    ::close(accepted);
  }
  reap();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Denied) << reply.error().text();
  EXPECT_EQ(received, 0);
}

// While one server is running, a second listen fails with EADDRINUSE, as does a second
// serveVPNService, and the first server still answers.
TEST_F(ControlSocketTest, ASecondServerFailsAtCreation) {
  startServer(5s);
  auto second = transport_->listen(owner_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysCode(), EADDRINUSE);

  auto served = serveVPNService(
      Context::background(), owner_,
      [](const Context&, const ServiceRequest&) { return ServiceReply{}; }, *transport_);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().sysCode(), EADDRINUSE);

  // The first server is untouched.
  EXPECT_TRUE(callVPNService(Context::background(), request("status"), *transport_));
}

}  // namespace
}  // namespace veraro
