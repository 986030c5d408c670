/*
 * Builds the desktop jobs that turn a configuration into a gateway client: loading a saved
 * configuration, enrolling a new account, and making a client for a chosen route. Each job
 * captures the password crypt and the optional updater factory. It creates a GatewaySession, wraps
 * it in a SessionClient that forwards the GatewayClient calls, and shares that session with the
 * updater. gatewaySessionOf later gets the session back from such a client by its concrete type.
 */
#include "desktop/load_job.hpp"

#include <utility>

#include "access/load_config.hpp"
#include "config/login.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/open_account.hpp"

namespace veraro::desktop {
namespace {

// An adapter: every GatewayClient call goes straight to the shared session, which the updater may
// also hold.
class SessionClient final : public GatewayClient {
 public:
  explicit SessionClient(std::shared_ptr<GatewaySession> session) : session_(std::move(session)) {}
  // The session is valid only when its current snapshot says so.
  [[nodiscard]] bool sessionValid() const override { return session_->snapshot().valid; }
  void close() override { session_->close(); }
  Status login(const Context& ctx, std::string_view account,
               const SecretString& password) override {
    return session_->login(ctx, account, password);
  }
  Status logout(const Context& ctx) override { return session_->logout(ctx); }
  Result<SessionRefresh> refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                        std::string_view mode) override {
    return session_->refreshSession(ctx, upkeep, mode);
  }
  [[nodiscard]] Result<Config> routeConfig(const Route& route) const override {
    return session_->routeConfig(route);
  }
  [[nodiscard]] const std::shared_ptr<GatewaySession>& session() const { return session_; }

 private:
  std::shared_ptr<GatewaySession> session_;
};

// The client on `session` with its updater; the client is closed when the
// updater cannot be made.
Result<ClientOutcome> clientWithUpdater(const Context& ctx, std::unique_ptr<GatewaySession> session,
                                        Config config, const UpdaterFactory& updaters) {
  // Shared ownership: the client and the updater both keep the session.
  const std::shared_ptr<GatewaySession> shared = std::move(session);
  ClientOutcome out;
  out.connection = std::make_shared<SessionClient>(shared);
  // An empty factory means this build has no updater, so out.updater stays empty.
  if (updaters) {
    auto updater = updaters(ctx, config, shared);
    // When the updater fails, the new client is closed and only the factory's error is returned.
    if (!updater) {
      out.connection->close();
      return std::unexpected(updater.error());
    }
    out.updater = std::move(*updater);
  }
  out.config = std::move(config);
  return out;
}

}  // namespace

std::shared_ptr<GatewaySession> gatewaySessionOf(GatewayClient& client) {
  // Only clients made by these jobs are SessionClient, so any other client yields null.
  if (auto* made = dynamic_cast<SessionClient*>(&client)) {
    return made->session();
  }
  return nullptr;
}

OpenAccountJob makeOpenAccountJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters) {
  return [crypt = std::move(crypt), updaters = std::move(updaters)](
             const Context& ctx, const std::filesystem::path& path, std::string_view account,
             const SecretString& password) -> Result<ClientOutcome> {
    ClientEnvironment env;
    env.crypt = crypt;
    auto opened = openAccount(ctx, path, account, password, env);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    // openAccount can succeed while its client failed; in that case the inner error is returned.
    if (!opened->client) {
      return std::unexpected(opened->client.error());
    }
    return clientWithUpdater(ctx, std::move(*opened->client), std::move(opened->config), updaters);
  };
}

NewClientJob makeNewClientJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters) {
  return [crypt = std::move(crypt), updaters = std::move(updaters)](
             const Context& ctx, const Config& config) -> Result<ClientOutcome> {
    ClientEnvironment env;
    env.crypt = crypt;
    auto session = GatewaySession::create(config, env);
    if (!session) {
      return std::unexpected(session.error());
    }
    return clientWithUpdater(ctx, std::move(*session), config, updaters);
  };
}

LoadJob makeLoadJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters) {
  return [crypt = std::move(crypt), updaters = std::move(updaters)](
             const Context& ctx, const std::filesystem::path& path) -> Result<LoadOutcome> {
    // Fails before any session exists when the configuration cannot be loaded.
    auto config = veraro::loadConfig(path);
    if (!config) {
      return std::unexpected(config.error());
    }
    ClientEnvironment env;
    env.crypt = crypt;
    auto session = GatewaySession::create(*config, env);
    if (!session) {
      return std::unexpected(session.error());
    }
    LoadOutcome out;
    const std::shared_ptr<GatewaySession> shared = std::move(*session);
    out.connection = std::make_shared<SessionClient>(shared);
    if (updaters) {
      auto updater = updaters(ctx, *config, shared);
      if (!updater) {
        out.connection->close();
        return std::unexpected(updater.error());
      }
      out.updater = std::move(*updater);
    }
    // This dereferences crypt, so the load job needs a non-null one.
    auto remembered = rememberedPassword(*config, *crypt);
    // Recovery is tried only in the needs_recovery phase, and a failed recovery becomes a warning,
    // not an error.
    if (out.updater && out.updater->status().phase == "needs_recovery" &&
        !out.updater->recover(ctx)) {
      out.warning = "上次更新结果尚未确认，请在设置中核实。";
    }
    // A password that cannot be decrypted also yields a warning. When both warnings apply, this
    // one replaces the update warning because it is assigned last.
    if (remembered) {
      out.password = std::move(*remembered);
    } else {
      out.warning = "已保存的密码无法解密，请重新输入密码。";
    }
    out.config = std::move(*config);
    return out;
  };
}

}  // namespace veraro::desktop
