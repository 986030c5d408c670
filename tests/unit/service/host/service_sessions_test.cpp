/*
 * Tests the parts that build and wrap a user's session in the service host. chooseDriverBackend
 * and journalBackend match backend names exactly: an empty name means wintun in a configuration
 * but self in a journal. RetainedNetwork stands in while a recovered journal is held; it never
 * runs and reports blocked. On disconnect it calls block, restore and release on an
 * IPNetworkTransaction, which RecordingTransaction logs here. DiagnosticIPSession forwards to an
 * inner session, writes a bounded error record only when its variable is exactly "1", and calls a
 * release hook once the inner session and client are gone. The session factory rechecks the
 * configuration and the account before building.
 */
#include "service/host/service_sessions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "product/messages.hpp"
#include "signing/certificates.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/host/host_fixture.hpp"

namespace veraro {
namespace {

using testing::TempDir;

TEST(ServiceSessions, DriverBackendChoice) {
  // Only the exact lower-case names are accepted; a different case, a trailing space or an unknown
  // name is a Config error.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", "wintun"},           {"wintun", "wintun"},   {"self", "self"},
      {"Wintun", std::nullopt}, {"SELF", std::nullopt}, {"wintun ", std::nullopt},
      {"tun", std::nullopt},
  };
  for (const auto& [configured, chosen] : cases) {
    const auto backend = chooseDriverBackend(configured);
    if (chosen) {
      EXPECT_EQ(backend.value_or("refused"), *chosen) << configured;
    } else {
      ASSERT_FALSE(backend) << configured;
      EXPECT_EQ(backend.error().code(), Code::Config);
    }
  }
  // A default journal has no backend name and so counts as self.
  NetworkJournal journal;
  EXPECT_EQ(journalBackend(journal), "self");
  journal.plan.interface_info.backend = "wintun";
  EXPECT_EQ(journalBackend(journal), "wintun");
}

// A transaction that records its calls and fails the ones it is told to.
class RecordingTransaction final : public IPNetworkTransaction {
 public:
  std::set<std::string> failing;
  std::vector<std::string> calls;

  Status block(const Context&) override { return call("block"); }
  Status configure(const Context&, const IPPlan&) override { return call("configure"); }
  Status release(const Context&) override { return call("release"); }
  Status restore(const Context&) override { return call("restore"); }

 private:
  // Each call is logged before it may fail, so the log also shows the calls that failed.
  Status call(const std::string& name) {
    calls.push_back(name);
    if (failing.contains(name)) {
      return fail(Code::NetworkRecovery, name + " failed");
    }
    return {};
  }
};

TEST(ServiceSessions, RetainedNetworkDisconnectRestoresThenReleases) {
  struct Case {
    std::set<std::string> failing;
    std::vector<std::string> calls;
    std::string error;  // detail of the error returned; empty: success
  };
  // A failed block stops neither restore nor release, and the first failure is the one returned. A
  // failed restore skips release.
  const std::vector<Case> cases = {
      {{}, {"block", "restore", "release"}, ""},
      {{"block"}, {"block", "restore", "release"}, "block failed"},
      {{"restore"}, {"block", "restore"}, "restore failed"},
      {{"release"}, {"block", "restore", "release"}, "release failed"},
      {{"block", "restore"}, {"block", "restore"}, "block failed"},
      {{"block", "release"}, {"block", "restore", "release"}, "block failed"},
  };
  for (const Case& c : cases) {
    RecordingTransaction transaction;
    transaction.failing = c.failing;
    RetainedNetwork retained(transaction, [] { return true; });
    const Status result = retained.disconnect(Context::background());
    EXPECT_EQ(transaction.calls, c.calls);
    EXPECT_EQ(result ? std::string() : result.error().detail(), c.error);
  }
}

TEST(ServiceSessions, RetainedNetworkNeverRunsAndReportsBlocked) {
  RecordingTransaction transaction;
  bool confirmed = false;
  RetainedNetwork retained(transaction, [&] { return confirmed; });
  // run refuses at once with NetworkRecovery and makes no call on the transaction.
  const Status ran = retained.run(Context::background());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), Code::NetworkRecovery);
  EXPECT_TRUE(transaction.calls.empty());

  IPServiceStatus status = retained.serviceStatus();
  EXPECT_EQ(status.State, ServiceState::Blocked);
  EXPECT_EQ(status.Failure, message(Error(Code::NetworkRecovery)));
  EXPECT_EQ(status.Attempts, 0U);
  EXPECT_FALSE(status.Protected);
  // Protected follows the callback on each call: false until confirmed becomes true.
  confirmed = true;
  EXPECT_TRUE(retained.serviceStatus().Protected);
}

// A session whose run returns what it is given.
class ScriptedSession final : public ServiceSession, public ServiceViewSource {
 public:
  explicit ScriptedSession(Status result) : result_(std::move(result)) {}
  // disconnect always fails with the detail "inner", so a forwarded call can be recognised.
  Status disconnect(const Context&) override { return fail(Code::NetworkRecovery, "inner"); }
  Status run(const Context&) override { return result_; }
  [[nodiscard]] IPServiceStatus serviceStatus() const override {
    // These are fixed values, so the wrapper's forwarded status can be checked.
    return IPServiceStatus{ServiceState::Connected, "", 3, true};
  }
  [[nodiscard]] ServiceView view() const override {
    ServiceView view;
    view.region = "eu";
    return view;
  }

 private:
  Status result_;
};

TEST(ServiceSessions, SessionFailureRecordOnlyWhenSwitchedOnExactly) {
  // 3000 characters, more than the 2048 the record keeps, so the cut shows.
  const std::string longText(3000, 'x');
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    Status result;
    bool written;
  };
  const std::vector<Case> cases = {
      {"switched on", "1", fail(Code::Unavailable, longText), true},
      {"unset", std::nullopt, fail(Code::Unavailable, longText), false},
      {"another value", "true", fail(Code::Unavailable, longText), false},
      {"1 with a space", "1 ", fail(Code::Unavailable, longText), false},
      {"the run succeeded", "1", Status{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    // This earlier record must stay untouched whenever nothing is written.
    state.write("last-session-error.json", "earlier");
    std::vector<std::string> asked;
    DiagnosticIPSession session(std::make_shared<ScriptedSession>(c.result), state.path(),
                                [&](std::string_view name) {
                                  asked.emplace_back(name);
                                  return c.variable;
                                });
    const Status ran = session.run(Context::background());
    EXPECT_EQ(ran.has_value(), c.result.has_value());
    const std::string record = state.read("last-session-error.json");
    if (c.written) {
      EXPECT_EQ(asked, std::vector<std::string>{"ZEL_VM_DIAGNOSTICS"});
      const std::string text = c.result.error().text();
      // The record is the error text cut to its first 2048 characters, inside a one-field JSON
      // object.
      EXPECT_EQ(record, R"({"error":")" + text.substr(0, 2048) + "\"}");
    } else {
      EXPECT_EQ(record, "earlier");
    }
  }
}

TEST(ServiceSessions, DiagnosticSessionAnswersAsTheInnerOne) {
  TempDir state;
  // The state directory does not exist, yet the answers are still forwarded.
  DiagnosticIPSession session(std::make_shared<ScriptedSession>(Status{}), state / "missing",
                              [](std::string_view) { return std::string("1"); });
  EXPECT_EQ(session.serviceStatus().Attempts, 3U);
  EXPECT_EQ(session.view().region, "eu");
  EXPECT_EQ(session.disconnect(Context::background()).error().detail(), "inner");

  // A state directory that is gone: the record is lost, the result is not.
  DiagnosticIPSession failing(std::make_shared<ScriptedSession>(fail(Code::Unavailable, "gw")),
                              state / "missing", [](std::string_view) { return std::string("1"); });
  EXPECT_EQ(failing.run(Context::background()).error().code(), Code::Unavailable);
}

TEST(ServiceSessions, ReleaseRunsOnceTheSessionAndItsClientAreGone) {
  TempDir state;
  auto inner = std::make_shared<ScriptedSession>(Status{});
  // Any shared object works as the client; the test only watches its lifetime.
  auto client = std::make_shared<int>(7);
  // Weak pointers observe when the wrapper's inner session and client are destroyed.
  const std::weak_ptr<ServiceSession> innerLeft = inner;
  const std::weak_ptr<int> clientLeft = client;
  int released = 0;
  bool bothGone = false;
  {
    DiagnosticIPSession session(
        std::move(inner), state.path(), [](std::string_view) { return std::nullopt; },
        std::move(client),
        [&] {
          ++released;
          // Checked inside the hook: both objects must already be gone when it runs.
          bothGone = innerLeft.expired() && clientLeft.expired();
        });
    EXPECT_TRUE(session.run(Context::background()));
    // Running does not release; only destroying the wrapper does.
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(bothGone);
}

// Configurations without an access profile, so that every backend and a
// certificate file may be named.
class SessionFactoryTest : public ::testing::Test {
 protected:
  // Unsigned configurations allow any backend name and extra certificate fields.
  void writeConfig(std::string_view backend, const json::Value& extra = json::Value::object()) {
    test::writeUnsignedServiceConfig(dir_.path(), ca_->pem, backend, extra);
  }

  // Builds a factory from the parts and asks it at once for a session for account with a fixed
  // token. startBackend is the backend the host started with.
  ServiceSessionBuild build(const std::string& account, std::string_view startBackend) {
    SessionFactoryParts parts;
    parts.config_path = dir_ / "client.json";
    parts.state_dir = dir_.path();
    parts.backend = std::string(startBackend);
    // Opening the device gives a null pointer.
    parts.open_device = [] { return Result<std::unique_ptr<ServicePacketDevice>>(nullptr); };
    parts.gateway.trust = test::unsignedTrust();
    parts.environment = [](std::string_view) { return std::nullopt; };
    return makeServiceSessionFactory(std::move(parts))(Context::background(), account,
                                                       SecretString("kiv:token"));
  }

  Result<testbed::Certificate> ca_ = testbed::createCertificateAuthority();
  TempDir dir_;
};

TEST_F(SessionFactoryTest, RefusesAConfigurationThatNoLongerFits) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string_view startBackend;
  };
  // Each change makes the configuration read at build time fail to load or disagree with
  // startBackend. The last case shows that an empty name now means wintun, which does not match a
  // self start.
  const std::vector<Case> cases = {
      {"configuration gone", [&] { std::filesystem::remove(dir_ / "client.json"); }, "wintun"},
      {"backend changed since start-up", [&] { writeConfig("self"); }, "wintun"},
      {"backend in the wrong case", [&] { writeConfig("Wintun"); }, "wintun"},
      {"an empty backend is wintun, not self", [&] { writeConfig(""); }, "self"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const ServiceSessionBuild built = build("alice", c.startBackend);
    // A refused build returns only an error: no session and no dispose callback.
    ASSERT_TRUE(built.error);
    EXPECT_EQ(built.error->code(), Code::Config) << built.error->text();
    EXPECT_FALSE(built.session);
    EXPECT_FALSE(built.dispose);
  }
}

TEST_F(SessionFactoryTest, AccountsOutsideOneTo128BytesNeedAuthentication) {
  // With a certificate file the client comes from the configuration alone
  // (no enrollment); the account is checked before any request is sent.
  ASSERT_TRUE(ca_);
  auto client = testbed::issueCertificate(*ca_, {});
  ASSERT_TRUE(client);
  testing::writeFile(dir_ / "cert.pem", client->pem);
  testing::writeFile(dir_ / "key.pem", client->key_pem.view());
  writeConfig("self", {{"cert_file", "cert.pem"}, {"key_file", "key.pem"}});
  // An empty account and a 129-byte one lie just outside 1 to 128 bytes, and both fail with Auth.
  for (const std::string& account : {std::string(), std::string(129, 'a')}) {
    const ServiceSessionBuild built = build(account, "self");
    ASSERT_TRUE(built.error);
    EXPECT_EQ(built.error->code(), Code::Auth) << built.error->text();
    EXPECT_FALSE(built.session);
  }
}

}  // namespace
}  // namespace veraro
