/*
 * Builds a WindowUI whose every dependency is a fake owned by the test, so that a test can script
 * each answer and then inspect what the UI asked for. start() writes the configuration to a
 * scratch file, wires DesktopDeps callbacks that record their arguments and return scripted
 * results, builds the UI, runs its load job and lets the UI take the result. Work the UI hands to
 * startTask waits in a queue until runTasks or settle runs it. poll and pressMain each queue one
 * service reply first and then trigger the call that consumes it, so replies are used in the order
 * they were pushed.
 */
#pragma once

// A WindowUI on fakes: a scripted service, a scripted identity sign-in, a
// fake clock, a configuration file in a scratch directory, and tasks that
// run only when the test says so.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "desktop/window_ui.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace veraro::desktop::test {

// A gateway client whose session calls are scripted: sign-in makes the
// session valid (unless `loginError`), sign-out ends it, and each refresh
// takes the next scripted error or else returns `network` and `budgets`.
class FakeClient final : public GatewayClient {
 public:
  [[nodiscard]] bool sessionValid() const override { return valid; }
  void close() override { ++closes; }
  // Records the account and password before checking loginError, so a failed sign-in is still
  // listed in `logins`; on failure `valid` keeps its previous value.
  Status login(const Context&, std::string_view account, const SecretString& password) override {
    logins.push_back({std::string(account), std::string(password.view())});
    if (loginError) {
      return fail(*loginError);
    }
    valid = true;
    return {};
  }
  Status logout(const Context&) override {
    ++logouts;
    valid = false;
    return {};
  }
  // Each call is recorded first, then the optional duringRefresh hook runs, which lets a test
  // change state in the middle of a refresh. Scripted errors are returned oldest first, one per
  // call; once the queue is empty every refresh succeeds with the current `network` and `budgets`.
  Result<SessionRefresh> refreshSession(const Context&, SessionUpkeep upkeep,
                                        std::string_view mode) override {
    refreshes.push_back({upkeep, std::string(mode)});
    if (duringRefresh) {
      duringRefresh();
    }
    if (!refreshErrors.empty()) {
      Error next = refreshErrors.front();
      refreshErrors.pop_front();
      return fail(next);
    }
    return SessionRefresh{network, budgets};
  }
  // Only the endpoint is copied from the route; every other field of the returned Config keeps its
  // default.
  [[nodiscard]] Result<Config> routeConfig(const Route& route) const override {
    Config aimed;
    aimed.endpoint = route.endpoint;
    return aimed;
  }

  struct SignIn {
    std::string account;
    std::string password;
  };
  struct Refresh {
    SessionUpkeep upkeep;
    std::string mode;
  };
  bool valid = false;
  int closes = 0;
  int logouts = 0;
  std::optional<Error> loginError;
  std::vector<SignIn> logins;
  std::vector<Refresh> refreshes;
  std::deque<Error> refreshErrors;
  std::function<void()> duringRefresh;
  NetworkConfig network;
  std::vector<Budget> budgets;
};

// Always reports the same two addresses, one IPv4 and one bracketed IPv6.
class FakeProxy final : public LocalProxy {
 public:
  [[nodiscard]] std::vector<std::string> addresses() const override {
    return {"127.0.0.1:40001", "[::1]:40002"};
  }
  void close() override { ++closes; }
  int closes = 0;
};

class FakeUpdater final : public Updater {
 public:
  [[nodiscard]] UpdateStatus status() const override { return current; }
  // check and install only count their calls and always succeed; what status() reports is whatever
  // the test puts in `current`.
  Status check(const Context&) override {
    ++checks;
    return {};
  }
  Status install(const Context&) override {
    ++installs;
    return {};
  }
  Status recover(const Context&) override { return {}; }
  [[nodiscard]] bool hasNativeInstaller() const override { return native; }
  UpdateStatus current;
  bool native = true;
  int checks = 0;
  int installs = 0;
};

class FakeGate final : public ProcessGate {
 public:
  // A pid of zero is refused with Denied; any other pid is appended under the name "app", and a
  // repeated pid is appended again.
  Status allow(std::uint32_t pid) override {
    if (pid == 0) {
      return fail(Code::Denied);
    }
    granted.push_back({"app", pid});
    return {};
  }
  void clear() override { granted.clear(); }
  [[nodiscard]] std::vector<ProcessGrant> grants() const override { return granted; }
  std::vector<ProcessGrant> granted;
};

// Builds a ServiceReply for scripting; by default the reply is unprotected and has an empty
// account and error.
inline ServiceReply reply(std::string state, bool isProtected = false, std::string account = "",
                          std::string error = "") {
  ServiceReply r;
  r.state = std::move(state);
  r.is_protected = isProtected;
  r.account = std::move(account);
  r.error = std::move(error);
  return r;
}

class DesktopTest : public ::testing::Test {
 protected:
  // A VPN-mode configuration as the installer writes it.
  static Config vpnConfig() {
    Config c;
    c.endpoint = "https://gateway.example";
    c.product = "vpn";
    c.installed_version = "0.4.7";
    c.connection_mode = "vpn";
    c.access_file = "access.json";
    return c;
  }

  // Builds the UI and lets its load job finish.
  void start(const Config& config, bool firstRun = false) {
    config_ = config;
    ASSERT_TRUE(writeConfig(path(), config));
    DesktopDeps deps;
    deps.clock = clock_;
    deps.crypt = crypt_;
    deps.gate = gate_;
    // Tasks are only queued here; nothing runs until runTasks, which gives the test control over
    // when background work finishes.
    deps.startTask = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    deps.closeWindow = [this] { ++windowCloses_; };
    // Every request is recorded even when no reply is waiting; with an empty reply queue the call
    // fails with Unavailable.
    deps.serviceCall = [this](const Context&,
                              const ServiceRequest& request) -> Result<ServiceReply> {
      requests_.push_back(request);
      if (replies_.empty()) {
        return fail(Code::Unavailable, "no reply scripted");
      }
      Result<ServiceReply> next = replies_.front();
      replies_.pop_front();
      return next;
    };
    deps.passwordLogin = [this](const Context&, const std::filesystem::path&,
                                std::string_view account, const SecretString& password,
                                std::string_view code) -> Result<IdentityCredential> {
      logins_.push_back({std::string(account), password.view(), std::string(code)});
      if (loginError_) {
        return std::unexpected(*loginError_);
      }
      return IdentityCredential{"subject-1", std::string(account), SecretString("kiv:token")};
    };
    // The path is ignored. The remembered password comes from rememberedPassword_ at the moment
    // the job runs, so a test must set it before calling start().
    deps.loadJob = [this](const Context&, const std::filesystem::path&) -> Result<LoadOutcome> {
      LoadOutcome out;
      out.config = config_;
      out.connection = client_;
      out.updater = updater_;
      out.password = SecretString(rememberedPassword_);
      return out;
    };
    deps.openAccount = [this](const Context&, const std::filesystem::path&,
                              std::string_view account,
                              const SecretString& password) -> Result<ClientOutcome> {
      enrollments_.push_back({std::string(account), std::string(password.view())});
      if (enrollError_) {
        return std::unexpected(*enrollError_);
      }
      // Enrollment yields the enrolled_ client and config_ with the typed account filled in,
      // unless enrollError_ is set.
      Config completed = config_;
      completed.account = std::string(account);
      return ClientOutcome{enrolled_, updater_, completed};
    };
    // A route switch yields routeClient_ and a copy of config_ that differs only in the endpoint
    // taken from the aimed configuration.
    deps.newClient = [this](const Context&, const Config& aimed) -> Result<ClientOutcome> {
      Config made = config_;
      made.endpoint = aimed.endpoint;
      return ClientOutcome{routeClient_, updater_, made};
    };
    deps.startProxy = [this](GatewayClient& client, const std::shared_ptr<ProcessGate>&,
                             const Config& used) -> Result<std::shared_ptr<LocalProxy>> {
      // The client pointer and the IPv6 flag are recorded before the error check, so a failed
      // start is still visible in proxyStarts_; each successful start appends a fresh FakeProxy.
      proxyStarts_.push_back({&client, used.proxy_ipv6});
      if (proxyError_) {
        return std::unexpected(*proxyError_);
      }
      proxies_.push_back(std::make_shared<FakeProxy>());
      return proxies_.back();
    };
    ui_ = std::make_unique<WindowUI>(std::move(deps), path(), firstRun);
    // loadConfig only queues the load job; runTasks runs it and background lets the UI take its
    // result.
    ui_->loadConfig();
    runTasks();
    ui_->background();
    // The load result may have started a poll; nothing is answered yet.
  }

  // Loops until the queue is empty, so tasks queued by a running task also run. Each task is moved
  // out and popped before it is called, so a task that queues more work does not disturb the one
  // running.
  void runTasks() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }
  // Runs the waiting tasks and lets the UI take their results.
  void settle() {
    runTasks();
    ui_->background();
  }
  // One status poll answered with `r`.
  void poll(const Result<ServiceReply>& r) {
    // Advancing the fake clock by one poll period makes a status poll due. The first background()
    // starts it, and settle() runs the queued call and delivers the reply.
    clock_->advance(kStatusPollPeriod);
    replies_.push_back(r);
    ui_->background();
    settle();
  }
  // A click on the main button, answered with `r`.
  void pressMain(const Result<ServiceReply>& r) {
    replies_.push_back(r);
    ui_->clicks.connect = true;
    ui_->handleActions();
    settle();
  }

  [[nodiscard]] std::filesystem::path path() const { return dir_.path() / "conf.json"; }
  // A missing or undecodable file yields a default Config rather than an error.
  Config stored() const { return decodeConfigFile(path()).value_or(Config{}); }

  struct Login {
    std::string account;
    std::string password;
    std::string code;
  };

  veraro::testing::TempDir dir_;
  std::shared_ptr<veraro::testing::FakeClock> clock_ =
      std::make_shared<veraro::testing::FakeClock>();
  std::shared_ptr<veraro::testing::FakePasswordCrypt> crypt_ =
      std::make_shared<veraro::testing::FakePasswordCrypt>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeGate> gate_ = std::make_shared<FakeGate>();
  // Background work queued by the UI, first in, first out.
  std::deque<std::function<void()>> tasks_;
  // Scripted service replies, consumed oldest first by serviceCall.
  std::deque<Result<ServiceReply>> replies_;
  std::vector<ServiceRequest> requests_;
  std::vector<Login> logins_;
  std::optional<Error> loginError_;
  // Proxy mode: enrollment, route clients and started proxies.
  struct ProxyStart {
    GatewayClient* client;
    bool ipv6;
  };
  std::shared_ptr<FakeClient> enrolled_ = std::make_shared<FakeClient>();
  std::shared_ptr<FakeClient> routeClient_ = std::make_shared<FakeClient>();
  std::vector<FakeClient::SignIn> enrollments_;
  std::optional<Error> enrollError_;
  std::vector<ProxyStart> proxyStarts_;
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
  std::optional<Error> proxyError_;
  std::string rememberedPassword_;
  int windowCloses_ = 0;
  Config config_;
  std::unique_ptr<WindowUI> ui_;
};

}  // namespace veraro::desktop::test
