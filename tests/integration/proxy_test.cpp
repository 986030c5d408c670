// The local proxy on loopback in front of the testbed gateway's CONNECT
// streams, with the real process gate: the test process grants itself (its
// own sockets are the clients) or a child it starts, which carries the
// test's bytes between a socket pair and its own connection to the proxy.

#include "proxy/proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/linux/unique_fd.hpp"
#include "integration/gateway_fixture.hpp"
#include "net/http_wire.hpp"

extern char** environ;

namespace veraro::integration {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string text(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A reply to a request the proxy refused: its status, the Cache-Control
// header and the body.
struct Refusal {
  unsigned status = 0;
  std::string cache_control;
  std::string body;
};

// A failed head leaves status 0. A missing Cache-Control or an unreadable body leaves that field
// empty.
Refusal readRefusal(net::Stream& stream) {
  net::ReplyReader reader(16384, 4096, net::ReplyReader::Body::Read);
  net::HeadOutcome outcome;
  Refusal refusal;
  if (!reader.readHead(Context::background(), stream, std::chrono::milliseconds(5000), outcome)) {
    return refusal;
  }
  const auto head = reader.head();
  refusal.status = head.status;
  if (const auto* value = net::findHeader(head.headers, "Cache-Control")) {
    refusal.cache_control = *value;
  }
  if (reader.readBody(Context::background(), stream)) {
    refusal.body = std::string(reader.takeBody().view());
  }
  return refusal;
}

// Reads exactly `expected.size()` bytes and returns them as text.
std::string readExactly(net::Stream& stream, std::size_t size) {
  Bytes got(size);
  stream.setReadDeadline(net::Clock::now() + 5s);
  // On a short read it returns a marker string, so a comparison fails with readable text.
  if (!net::readFull(stream, Context::background(), got)) {
    return "<ended early>";
  }
  return text(got);
}

// True when `stream` ends (or fails) within five seconds.
bool ends(net::Stream& stream) {
  stream.setReadDeadline(net::Clock::now() + 5s);
  std::array<std::uint8_t, 256> buffer{};
  for (;;) {
    auto n = stream.read(Context::background(), buffer);
    if (!n) {
      return !net::isTimeout(n.error());
    }
    if (*n == 0) {
      return true;
    }
  }
}

// Answers from a list, then true: to see the gate change between the
// proxy's two questions.
class ScriptedAuthorizer final : public Authorizer {
 public:
  explicit ScriptedAuthorizer(std::vector<bool> answers) : answers_(std::move(answers)) {}
  bool authorize(const LocalConnection&) override {
    std::lock_guard lock(mu_);
    if (asked_ < answers_.size()) {
      return answers_[asked_++];
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<bool> answers_;
  std::size_t asked_ = 0;
};

class ProxyTest : public TestbedGatewayTest {
 protected:
  // The session signs in as the password account, and this process's own pid is granted so its
  // sockets pass the gate.
  void SetUp() override {
    TestbedGatewayTest::SetUp();
    client_ = passwordClient(kPasswordAccount);
    ASSERT_TRUE(client_);
    ASSERT_TRUE(client_->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
    ASSERT_TRUE(gate_->allow(static_cast<std::uint32_t>(::getpid())));
  }

  // The proxy is stopped first, while the session and gateway it relays through still exist.
  void TearDown() override {
    proxy_.reset();
    TestbedGatewayTest::TearDown();
  }

  void startProxy(ProxyIPv6 ipv6 = ProxyIPv6::Off, ProxyOptions options = {},
                  std::shared_ptr<Authorizer> gate = nullptr) {
    auto started = veraro::startProxy(*client_, gate ? gate : gate_, ipv6, std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    proxy_ = std::move(*started);
  }

  // listener indexes addresses(); at() throws when no such listener was started, such as index 1
  // with IPv6 off.
  std::unique_ptr<net::Stream> dialProxy(std::size_t listener = 0) {
    auto stream = net::dialTCP(Context::background(), proxy_->addresses().at(listener));
    EXPECT_TRUE(stream) << stream.error().text();
    return stream ? std::move(*stream) : nullptr;
  }

  std::string connectRequest() const {
    return "CONNECT " + echo_.authority() + " HTTP/1.1\r\nHost: " + echo_.authority() + "\r\n\r\n";
  }

  // A relayed connection to the echo server through the proxy.
  std::unique_ptr<net::Stream> relayed(std::size_t listener = 0) {
    auto stream = dialProxy(listener);
    if (!stream || !stream->write(Context::background(), connectRequest())) {
      return nullptr;
    }
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    EXPECT_EQ(readExactly(*stream, established.size()), established);
    return stream;
  }

  static bool echoes(net::Stream& stream, std::string_view bytes) {
    return stream.write(Context::background(), bytes) && readExactly(stream, bytes.size()) == bytes;
  }

  std::unique_ptr<GatewaySession> client_;
  // ProxyTest::SetUp grants this process; tests that want only a child clear it first.
  std::shared_ptr<ProcessGate> gate_ = std::make_shared<ProcessGate>();
  std::unique_ptr<Proxy> proxy_;
  EchoServer echo_;
};

// ---- A child process as the proxy's client ----------------------------------

constexpr int kChildPipeFd = 3;

// The child: connects to the proxy and carries bytes between its socket pair
// end (fd 3) and that connection, passing each end on as a half-close.
TEST(ProxyChild, DISABLED_Pipe) {
  const char* proxy = std::getenv("VERARO_TEST_PROXY");
  ASSERT_NE(proxy, nullptr);
  auto stream = net::dialTCP(Context::background(), proxy);
  ASSERT_TRUE(stream);
  // The proxy sees this process behind the connection; the bytes go through
  // this loop.
  std::jthread down([&] {
    std::array<std::uint8_t, 16384> buffer{};
    for (;;) {
      auto n = (*stream)->read(Context::background(), buffer);
      if (!n || *n == 0) {
        ::shutdown(kChildPipeFd, SHUT_WR);
        return;
      }
      std::size_t done = 0;
      while (done < *n) {
        const ssize_t w = ::write(kChildPipeFd, buffer.data() + done, *n - done);
        if (w <= 0) {
          return;
        }
        done += static_cast<std::size_t>(w);
      }
    }
  });
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(kChildPipeFd, buffer.data(), buffer.size());
    if (n <= 0) {
      (void)(*stream)->closeWrite();
      break;
    }
    if (!(*stream)->write(Context::background(), std::span<const std::uint8_t>(
                                                     buffer.data(), static_cast<std::size_t>(n)))) {
      break;
    }
  }
}

// A running child above, and the test's end of its socket pair as a stream.
class ChildClient {
 public:
  // Runs this same binary (/proc/self/exe) as ProxyChild.DISABLED_Pipe, with VERARO_TEST_PROXY its
  // only environment variable. Both pair ends are close-on-exec, and dup2 onto fd 3 gives the
  // child a copy without that flag, so fd 3 is the only pair end it keeps. Stdout goes to
  // /dev/null. theirs closes when the constructor returns, so the parent holds no copy of the
  // child's end.
  explicit ChildClient(const std::string& proxy) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_ = UniqueFd(pair[0]);
    UniqueFd theirs(pair[1]);
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string env = "VERARO_TEST_PROXY=" + proxy;
    char filter[] = "--gtest_filter=ProxyChild.DISABLED_Pipe";
    char disabled[] = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), filter, disabled, nullptr};
    std::vector<char*> envp{const_cast<char*>(env.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChildPipeFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildClient() { end(); }

  [[nodiscard]] pid_t pid() const { return pid_; }
  // SIGKILL and a reap. pid_ 0 afterwards makes later calls, including the destructor's, do
  // nothing.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // MSG_NOSIGNAL turns a write to a closed peer into a short result instead of SIGPIPE.
  bool write(std::string_view bytes) const {
    return ::send(ours_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void closeWrite() const { ::shutdown(ours_.get(), SHUT_WR); }
  // Everything the child passes back until it ends its side (or 5 s pass).
  std::string readAll() const {
    std::string all;
    std::array<char, 65536> buffer{};
    for (;;) {
      pollfd in{ours_.get(), POLLIN, 0};
      // Five seconds count from the last data, not from the first call; a stall is marked in the
      // result.
      if (::poll(&in, 1, 5000) != 1) {
        return all + "<stalled>";
      }
      const ssize_t n = ::read(ours_.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        return all;
      }
      all.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  std::string read(std::size_t size) const {
    std::string got;
    std::array<char, 65536> buffer{};
    while (got.size() < size) {
      pollfd in{ours_.get(), POLLIN, 0};
      if (::poll(&in, 1, 5000) != 1) {
        return got + "<stalled>";
      }
      // Each read is capped at what is still missing, so bytes beyond size stay in the socket for
      // later calls.
      const ssize_t n =
          ::read(ours_.get(), buffer.data(), std::min(buffer.size(), size - got.size()));
      if (n <= 0) {
        return got + "<ended>";
      }
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  UniqueFd ours_;
  pid_t pid_ = 0;
};

TEST_F(ProxyTest, AGrantedChildIsRelayedByteExactBothWaysAndAnotherIsNot) {
  // Clearing this process's grant leaves only the child granted below.
  gate_->clear();
  startProxy();
  const std::string proxy = proxy_->addresses().at(0);

  ChildClient granted(proxy);
  ASSERT_TRUE(gate_->allow(static_cast<std::uint32_t>(granted.pid())));
  // Bytes right behind the request, in the same write, reach the target
  // first and once.
  ASSERT_TRUE(granted.write(connectRequest() + "early"));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(granted.read(established.size() + 5), established + "early");

  // One MiB of bytes from a fixed seed, the same on every run.
  std::string payload(1 << 20, '\0');
  std::mt19937 random(25);
  for (char& c : payload) {
    c = static_cast<char>(random());
  }
  std::string back;
  // The reader starts before the write, so echoed bytes drain while the payload goes out. Writing
  // a MiB with nobody reading could fill both directions and stall.
  std::jthread reader([&] { back = granted.readAll(); });
  ASSERT_TRUE(granted.write(payload));
  // The client ends its sending side; the target's end comes back through
  // the gateway after everything it echoed.
  granted.closeWrite();
  reader.join();
  EXPECT_TRUE(back == payload) << "got " << back.size() << " bytes of " << payload.size();

  // This child's pid is never granted, so the gate refuses its CONNECT with 403.
  ChildClient other(proxy);
  ASSERT_TRUE(
      other.write("CONNECT " + echo_.authority() + " HTTP/1.1\r\nConnection: close\r\n\r\n"));
  const std::string reply = other.readAll();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nprocess_not_authorized\n")) << reply;
}

TEST_F(ProxyTest, AGrantedChildThatEndsLosesItsConnection) {
  gate_->clear();
  startProxy();
  ChildClient child(proxy_->addresses().at(0));
  ASSERT_TRUE(gate_->allow(static_cast<std::uint32_t>(child.pid())));
  ASSERT_TRUE(child.write(connectRequest() + "x"));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(child.read(established.size() + 1), established + "x");
  ASSERT_TRUE(eventually([&] { return server_->openStreams() == 1; }));
  // Killing the child closes its proxy connection. The gateway stream and the session's stream
  // count must both fall to zero.
  child.end();
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
  EXPECT_TRUE(eventually([&] { return client_->snapshot().streams == 0; }));
}

// ---- This process as the client ----------------------------------------------

TEST_F(ProxyTest, RefusalsCarryTheirStatusAndText) {
  startProxy();
  // Binding port 0 and then closing the listener yields a loopback address that nobody listens on.
  auto closed = net::TcpListener::listen({net::IPAddress::v4({127, 0, 0, 1}), 0});
  ASSERT_TRUE(closed);
  const std::string nobody = (*closed)->localAddress().text();
  closed->reset();

  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string text;
  };
  // A CONNECT carrying a body, fixed-length or chunked, is refused like a plain GET. An
  // unreachable or portless target gets 502 from the gateway path.
  const std::vector<Case> cases{
      {"plain GET", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", 405,
       "CONNECT_required\n"},
      {"CONNECT with a body",
       "CONNECT " + echo_.authority() + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405,
       "CONNECT_required\n"},
      {"CONNECT with a chunked body",
       "CONNECT " + echo_.authority() + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       405, "CONNECT_required\n"},
      {"a target nobody listens on", "CONNECT " + nobody + " HTTP/1.1\r\n\r\n", 502,
       "gateway_denied_or_unavailable\n"},
      {"a target without a port", "CONNECT nohost HTTP/1.1\r\n\r\n", 502,
       "gateway_denied_or_unavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = dialProxy();
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write(Context::background(), c.request));
    const Refusal refusal = readRefusal(*stream);
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.body, c.text);
    EXPECT_EQ(refusal.cache_control, "no-store");
  }

  // Without a grant every request is refused, GET included, and a
  // connection may ask again.
  gate_->clear();
  auto stream = dialProxy();
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), connectRequest()}) {
    ASSERT_TRUE(stream->write(Context::background(), request));
    const Refusal refusal = readRefusal(*stream);
    EXPECT_EQ(refusal.status, 403U);
    EXPECT_EQ(refusal.body, "process_not_authorized\n");
  }
  EXPECT_EQ(server_->openStreams(), 0U);
}

TEST_F(ProxyTest, AGrantGoneWhileTheStreamOpenedRefusesTheRequest) {
  // The first check passes and opens the gateway stream; the second fails, so the request is
  // refused and that stream must close.
  startProxy(ProxyIPv6::Off, {}, std::make_shared<ScriptedAuthorizer>(std::vector{true, false}));
  auto stream = dialProxy();
  ASSERT_TRUE(stream->write(Context::background(), connectRequest()));
  const Refusal refusal = readRefusal(*stream);
  EXPECT_EQ(refusal.status, 403U);
  EXPECT_EQ(refusal.body, "authorization_changed\n");
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
}

TEST_F(ProxyTest, ClearingTheGrantsCutsRelayedConnectionsAtTheNextCheck) {
  startProxy();
  // Timers the session already waits on. The two relays must add one each before the grants are
  // cleared.
  const std::size_t waiters = clock_->waiters();  // the session's own
  auto first = relayed();
  auto second = relayed();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(echoes(*first, "before"));
  ASSERT_TRUE(eventually([&] { return clock_->waiters() >= waiters + 2; }));

  gate_->clear();
  // Until the next check (a quarter second on the proxy's clock) the
  // connections still carry bytes.
  EXPECT_TRUE(echoes(*second, "still"));
  // A quarter second on the fake clock reaches the next check, which finds no grant and ends both
  // relays.
  clock_->advance(250ms);
  EXPECT_TRUE(ends(*first));
  EXPECT_TRUE(ends(*second));
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
}

TEST_F(ProxyTest, BothListenersRelayWhenIPv6IsOn) {
  startProxy(ProxyIPv6::On);
  const auto addresses = proxy_->addresses();
  ASSERT_EQ(addresses.size(), 2U);
  EXPECT_TRUE(addresses[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(addresses[1].starts_with("[::1]:"));
  EXPECT_NE(addresses[0].substr(10), addresses[1].substr(6));
  for (std::size_t listener : {0U, 1U}) {
    auto stream = relayed(listener);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(echoes(*stream, "over " + addresses[listener]));
  }

  proxy_.reset();
  startProxy(ProxyIPv6::Off);
  ASSERT_EQ(proxy_->addresses().size(), 1U);
  EXPECT_TRUE(proxy_->addresses()[0].starts_with("127.0.0.1:"));
}

TEST_F(ProxyTest, SixtyFourRequestsAtATimeThenBusy) {
  startProxy();
  std::vector<std::unique_ptr<net::Stream>> open;
  // 64 relays held open fill every slot, so the 65th request gets 429 busy.
  for (int i = 0; i < 64; ++i) {
    auto stream = relayed();
    ASSERT_TRUE(stream) << i;
    open.push_back(std::move(stream));
  }
  auto extra = dialProxy();
  ASSERT_TRUE(extra->write(Context::background(), connectRequest()));
  const Refusal busy = readRefusal(*extra);
  EXPECT_EQ(busy.status, 429U);
  EXPECT_EQ(busy.body, "busy\n");

  // A relayed connection that ends gives its slot back.
  open.front()->close();
  ASSERT_TRUE(eventually([&] { return server_->openStreams() == 63; }));
  auto again = relayed();
  ASSERT_TRUE(again);
  EXPECT_TRUE(echoes(*again, "slot"));
}

TEST_F(ProxyTest, CloseCutsEveryConnectionAndCanBeCalledAgain) {
  startProxy(ProxyIPv6::On);
  const auto addresses = proxy_->addresses();
  auto relay = relayed();
  auto waiting = dialProxy();  // no request yet
  ASSERT_TRUE(relay && waiting);
  ASSERT_TRUE(echoes(*relay, "up"));

  // close returns true on the second call too. It ends both the relay and the connection that
  // never sent a request, and both listeners stop accepting.
  EXPECT_TRUE(proxy_->close());
  EXPECT_TRUE(ends(*relay));
  EXPECT_TRUE(ends(*waiting));
  EXPECT_TRUE(proxy_->close());
  for (const auto& address : addresses) {
    EXPECT_TRUE(eventually([&] { return !net::dialTCP(Context::background(), address); }))
        << address;
  }
  EXPECT_TRUE(eventually([&] { return server_->openStreams() == 0; }));
}

TEST_F(ProxyTest, ASilentConnectionEnds) {
  ProxyOptions options;
  // With read_idle at 200ms, the relay ends soon after the echo without any traffic.
  options.read_idle = 200ms;
  startProxy(ProxyIPv6::Off, options);
  auto stream = relayed();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(echoes(*stream, "then silence"));
  EXPECT_TRUE(ends(*stream));
}

TEST_F(ProxyTest, StartingNeedsAGateAndASignedInSession) {
  // No gate is refused as Denied before any session check. An invalidated session is refused as
  // Auth.
  auto ungated = veraro::startProxy(*client_, nullptr, ProxyIPv6::Off);
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error().code(), Code::Denied);

  client_->invalidateForTest(0);
  auto signed_out = veraro::startProxy(*client_, gate_, ProxyIPv6::Off);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code(), Code::Auth);
}

}  // namespace
}  // namespace veraro::integration
