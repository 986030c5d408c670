/*
 * Runs the testbed gateway in this process and builds real clients against it.
 * TestbedGatewayTest::SetUp starts a GatewayServer with the three accounts from testAccounts, two
 * freshly made CAs and the fixture's shared fake clock, then writes the gateway CA into the test
 * directory; TearDown stops the server. Tests then either build password clients from an unsigned
 * Config naming that CA file, or write a signed configuration and open accounts through the
 * directory's config file, reading back what was stored afterwards. EchoServer gives CONNECT
 * streams a loopback target. codeOf folds a status or result into its first error code, with
 * Code::None on success.
 */
#pragma once

// The testbed gateway and enrollment server in-process on loopback, and the
// real client configured against it: a password client (no profile), and a
// signed VPN configuration file for enrollment. Gateway and clients share one
// fake clock, which tests move.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "access/access.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/open_account.hpp"
#include "net/tcp.hpp"
#include "signing/access.hpp"
#include "signing/keys.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro::integration {

using namespace std::chrono_literals;

inline constexpr std::string_view kIdentityAccount = "alice";  // access token and password
inline constexpr std::string_view kAliceToken = "kiv:alice-access-token";
inline constexpr std::string_view kAlicePassword = "alice-password";
inline constexpr std::string_view kPasswordAccount = "bob";  // password only
inline constexpr std::string_view kBobPassword = "bob-password";
inline constexpr std::string_view kBrokeAccount = "carol";  // no usable budget

inline SecretString secret(std::string_view text) {
  return SecretString(std::string(text));
}

inline testbed::AccountsFile testAccounts() {
  testbed::NetworkEntry network;
  network.dns = {"10.8.0.1"};
  network.ip_routes = {"0.0.0.0/0"};
  network.ipv4 = "10.8.0.2";
  network.ipv6 = "fd00:8::2";
  network.mtu = 1400;
  network.routes = {testbed::RouteEntry{"r1", "", "test", {"ip", "proxy"}, 3600, true}};
  // Every budget entry has a limit of 1000. Carol's entries set upload equal to that limit, and
  // this is what makes her the account with no usable budget; alice and bob start at 0.
  const auto budget = [](std::string mode, std::int64_t upload) {
    testbed::BudgetEntry entry;
    entry.id = mode;
    entry.node_id = "n1";
    entry.period = "day";
    entry.mode = std::move(mode);
    entry.limit = 1000;
    entry.upload = upload;
    return entry;
  };
  testbed::AccountsFile file;
  // The stored token is kAliceToken without its first four characters, i.e. the text after its
  // prefix, while the client is handed the full text.
  file.accounts["alice"] = {std::string(kAlicePassword),
                            std::string(kAliceToken.substr(4)),
                            "alice@example.test",
                            0,
                            network,
                            {budget("ip", 0), budget("proxy", 0)}};
  file.accounts["bob"] = {
      std::string(kBobPassword), "", "", 0, network, {budget("ip", 0), budget("proxy", 0)}};
  file.accounts["carol"] = {
      "carol-password", "", "", 0, network, {budget("ip", 1000), budget("proxy", 1000)}};
  return file;
}

// Echoes every TCP connection until its client ends it, then ends its own
// side: a CONNECT target.
class EchoServer {
 public:
  // Port 0 lets the system choose a free loopback port; authority() reports the port actually
  // bound.
  EchoServer() {
    auto listener =
        net::TcpListener::listen(net::SocketAddress{net::IPAddress::v4({127, 0, 0, 1}), 0});
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  // The order matters. Cancelling ctx_ and closing the listener wake the blocked accept, so the
  // acceptor can be joined before mu_ is taken and no stream can be added afterwards. Closing
  // every stream then unblocks the workers' reads, so clearing workers_, which joins each jthread,
  // returns.
  ~EchoServer() {
    ctx_.cancel();
    listener_->close();
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& stream : streams_) {
      stream->close();
    }
    workers_.clear();
  }
  [[nodiscard]] std::string authority() const { return listener_->localAddress().text(); }

 private:
  void acceptLoop() {
    while (!ctx_.done()) {
      // A failed accept, including one caused by cancellation, just loops back to the done()
      // check.
      auto accepted = listener_->accept(ctx_);
      if (!accepted) {
        continue;
      }
      std::lock_guard lock(mu_);
      // std::list keeps element addresses stable, so the raw pointer handed to the worker stays
      // valid until the destructor closes the stream.
      net::Stream* stream = streams_.emplace_back(std::move(*accepted)).get();
      workers_.emplace_back([this, stream] {
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          auto n = stream->read(ctx_, buffer);
          // A read of zero bytes means the client has finished sending; the worker then
          // half-closes its own side so the client sees the end too.
          if (!n || *n == 0 ||
              !stream->write(ctx_, std::span<const std::uint8_t>(buffer.data(), *n))) {
            break;
          }
        }
        (void)stream->closeWrite();
      });
    }
  }

  Context ctx_ = Context::withCancel(Context::background());
  std::unique_ptr<net::TcpListener> listener_;
  std::jthread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<net::Stream>> streams_;
  std::list<std::jthread> workers_;
};

class TestbedGatewayTest : public ::testing::Test {
 protected:
  // Starts the gateway; `adjust` changes the options first.
  void start(const std::function<void(testbed::GatewayOptions&)>& adjust = {}) {
    testbed::GatewayOptions options;
    options.accounts = testAccounts();
    options.gateway_ca = authority("Gateway CA");
    options.enrollment_ca = authority("Enrollment CA");
    // This interval is measured in real time, not on clock_, so gateway keepalives keep arriving
    // while tests hold the fake clock still.
    options.keepalive_every = 200ms;
    options.clock = clock_;
    if (adjust) {
      adjust(options);
    }
    auto server = testbed::GatewayServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    // passwordConfig names this file as ca_file, so it must be written before any client is built.
    writeFile("gateway-ca.pem", server_->gatewayCa().pem);
  }

  void SetUp() override { start(); }

  void TearDown() override {
    if (server_) {
      server_->stop();
    }
  }

  // EXPECT_TRUE rather than ASSERT_TRUE, because fatal assertions cannot be used in a function
  // that returns a value.
  static testbed::Certificate authority(std::string name) {
    testbed::CertificateAuthorityOptions options;
    options.common_name = std::move(name);
    auto made = testbed::createCertificateAuthority(options);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  std::string writeFile(const std::string& name, std::string_view text) const {
    const auto path = dir_.path() / name;
    // The file is truncated on each write, so repeated calls with one name keep only the last
    // text; the full path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path.string();
  }

  void misbehave(std::string_view words) {
    auto parsed = testbed::parseMisbehaviour(words);
    // A fatal failure here returns only from this helper, not from the calling test, which then
    // goes on without the new fault.
    ASSERT_TRUE(parsed) << parsed.error().text();
    server_->setMisbehaviour(*parsed);
  }

  // An unsigned configuration trusting the gateway CA, with the client
  // certificate `cert` (files) when given.
  Config passwordConfig(std::string_view account,
                        const testbed::Certificate* cert = nullptr) const {
    Config config;
    config.endpoint = server_->gatewayUrl();
    config.enrollment_endpoint = server_->enrollmentUrl();
    config.ca_file = (dir_.path() / "gateway-ca.pem").string();
    config.account = account;
    if (cert != nullptr) {
      // Fixed file names mean a later call with a certificate overwrites an earlier client's
      // files.
      config.cert_file = writeFile("client.pem", cert->pem);
      config.key_file = writeFile("client.key", cert->key_pem.view());
    }
    return config;
  }

  std::unique_ptr<GatewaySession> passwordClient(std::string_view account,
                                                 const testbed::Certificate* cert = nullptr) {
    ClientEnvironment env;
    // An empty AccessTrust gives the client no access profile, so sign-in uses the account
    // password alone.
    env.trust = AccessTrust{};
    env.clock = clock_;
    auto made = GatewaySession::create(passwordConfig(account, cert), std::move(env));
    EXPECT_TRUE(made) << made.error().text();
    // Returns null on failure; callers assert on the pointer before using it.
    return made ? std::move(*made) : nullptr;
  }

  // A signed VPN configuration naming both servers, written as conf.json;
  // false (and the test skipped) in a build with another access key.
  bool writeSignedConfig() {
    // The profile is signed with the testbed development key, which a build trusting any other
    // public key would reject.
    if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
      return false;
    }
    auto profile = testbed::sampleAccessProfile(server_->gatewayCa());
    profile.gateway = server_->gatewayUrl();
    profile.enrollment = server_->enrollmentUrl();
    auto key = testbed::SigningKey::development();
    EXPECT_TRUE(key);
    auto signed_profile = testbed::signAccessEnvelope(*key, testbed::kDevelopmentKeyId,
                                                      *testbed::accessProfilePayload(profile));
    EXPECT_TRUE(signed_profile);
    writeFile("access.json", *signed_profile);
    writeFile("ca.pem", server_->gatewayCa().pem);
    // Starts from a configuration that validates and then points it at the files just written and
    // at both server URLs.
    json::Value config = test::validConfigJson();
    config["access_file"] = "access.json";
    config["identity_issuer"] = profile.identity_issuer;
    config["endpoint"] = profile.gateway;
    config["enrollment_endpoint"] = profile.enrollment;
    config["connection_mode"] = "vpn";
    config["driver_backend"] = "wintun";
    dir_.write(config.dump(2));
    return true;
  }

  ClientEnvironment cryptEnvironment() const {
    ClientEnvironment env;
    env.clock = clock_;
    // openAccount stores device keys through this shared fake crypt, so keys written by one
    // opening can be read back by the next.
    env.crypt = crypt_;
    return env;
  }

  Result<OpenedAccount> openAccount(std::string_view account = kIdentityAccount,
                                    std::string_view password = kAliceToken) {
    return veraro::openAccount(Context::background(), dir_.file(), account, secret(password),
                               cryptEnvironment());
  }

  // Reads back the configuration file as openAccount or prepareAccess last left it.
  [[nodiscard]] Config storedConfig() const { return *decodeConfigFile(dir_.file()); }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  test::ConfigDir dir_;
  std::unique_ptr<testbed::GatewayServer> server_;
  std::shared_ptr<testing::FakePasswordCrypt> crypt_ =
      std::make_shared<testing::FakePasswordCrypt>();
};

inline Code codeOf(const Status& status) {
  return status ? Code::None : status.error().firstCode();
}

template <class T>
Code codeOf(const Result<T>& result) {
  return result ? Code::None : result.error().firstCode();
}

using testing::eventually;

}  // namespace veraro::integration
