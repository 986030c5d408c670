#pragma once

// What the desktop state reaches through: the service call, identity
// sign-in, the configuration load job, the updater, the local proxy and its
// process grants, the task starter and the window. The executable passes the
// real ones; tests pass fakes. Everything here is portable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/config.hpp"
#include "config/password_crypt.hpp"
#include "control/service_protocol.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/records.hpp"

namespace veraro::desktop {

// What identity sign-in yields: the gateway account (the identity subject),
// the verified e-mail and the gateway password ("kiv:" + access token).
// Never stored.
struct IdentityCredential {
  std::string account;
  std::string email;
  SecretString password;
};

// Identity sign-in for the configuration at `path`.
using PasswordLogin = std::function<Result<IdentityCredential>(
    const Context& ctx, const std::filesystem::path& path, std::string_view account,
    const SecretString& password, std::string_view verificationCode)>;

// One control request to the VPN service.
using ServiceCall =
    std::function<Result<ServiceReply>(const Context& ctx, const ServiceRequest& request)>;

// The gateway client: what the views read, and the session calls of proxy
// mode. The calls that a client cannot make fail with Code::Unavailable.
class GatewayClient {
 public:
  virtual ~GatewayClient() = default;
  [[nodiscard]] virtual bool sessionValid() const = 0;
  virtual void close() = 0;
  virtual Status login(const Context& ctx, std::string_view account, const SecretString& password);
  virtual Status logout(const Context& ctx);
  // The routes and usage budgets, checking that a budget exists for `mode`.
  virtual Result<SessionRefresh> refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                                std::string_view mode);
  // A configuration aimed at the route's gateway.
  [[nodiscard]] virtual Result<Config> routeConfig(const Route& route) const;
};

// The updater's status for the settings page.
struct UpdateStatus {
  std::string phase = "idle";
  bool available = false;
  std::string version;
  double progress = 0;
  bool restartRequired = false;
};

class Updater {
 public:
  virtual ~Updater() = default;
  [[nodiscard]] virtual UpdateStatus status() const = 0;
  virtual Status check(const Context& ctx) = 0;
  virtual Status install(const Context& ctx) = 0;
  virtual Status recover(const Context& ctx) = 0;
  // Whether the configuration names an installer the updater can run.
  [[nodiscard]] virtual bool hasNativeInstaller() const = 0;
};

// The running local proxy (proxy mode).
class LocalProxy {
 public:
  virtual ~LocalProxy() = default;
  [[nodiscard]] virtual std::vector<std::string> addresses() const = 0;
  virtual void close() = 0;
};

struct ProcessGrant {
  std::string name;
  std::uint32_t pid = 0;
};

// The processes the user allowed to use the local proxy.
class ProcessGate {
 public:
  virtual ~ProcessGate() = default;
  virtual Status allow(std::uint32_t pid) = 0;
  virtual void clear() = 0;
  [[nodiscard]] virtual std::vector<ProcessGrant> grants() const = 0;
};

// What the load job hands to the UI task.
struct LoadOutcome {
  Config config;
  std::shared_ptr<GatewayClient> connection;
  std::shared_ptr<Updater> updater;
  SecretString password;  // the remembered password, empty when none
  std::string warning;
};

// The load job's work for the configuration at `path`; runs off the UI.
using LoadJob =
    std::function<Result<LoadOutcome>(const Context& ctx, const std::filesystem::path& path)>;

// A gateway client made for an account (enrollment) or a route, with its
// updater and the configuration it was made from.
struct ClientOutcome {
  std::shared_ptr<GatewayClient> connection;
  std::shared_ptr<Updater> updater;
  Config config;
};

// Makes the account's device credential current in the configuration at
// `path`, then a client and updater on the completed configuration.
using OpenAccountJob =
    std::function<Result<ClientOutcome>(const Context& ctx, const std::filesystem::path& path,
                                        std::string_view account, const SecretString& password)>;

// A client and updater for `config` (a route's configuration).
using NewClientJob = std::function<Result<ClientOutcome>(const Context& ctx, const Config& config)>;

// Starts the local proxy on the signed-in client's session for the
// processes of `gate`, on [::1] too when the configuration's proxy_ipv6 is set.
using StartProxy = std::function<Result<std::shared_ptr<LocalProxy>>(
    GatewayClient& client, const std::shared_ptr<ProcessGate>& gate, const Config& config)>;

// Starts `task` on a task of its own; the starter joins it before it is
// destroyed. Tests keep the tasks and run them when they choose.
using TaskStarter = std::function<void(std::function<void()> task)>;

struct DesktopDeps {
  ServiceCall serviceCall;
  PasswordLogin passwordLogin;
  LoadJob loadJob;
  OpenAccountJob openAccount;
  NewClientJob newClient;
  StartProxy startProxy;
  std::shared_ptr<PasswordCrypt> crypt;
  std::shared_ptr<const Clock> clock = systemClock();
  TaskStarter startTask;
  // Asks the window for a redraw; callable from any task.
  std::function<void()> wake = [] {};
  // Closes the window for real (the exit paths); runs on the UI task.
  std::function<void()> closeWindow = [] {};
  std::shared_ptr<ProcessGate> gate;
};

}  // namespace veraro::desktop
