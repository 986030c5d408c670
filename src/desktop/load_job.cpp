#include "desktop/load_job.hpp"

#include <utility>

#include "access/load_config.hpp"
#include "config/login.hpp"
#include "gateway/gateway_session.hpp"

namespace veraro::desktop {
namespace {

class SessionClient final : public GatewayClient {
 public:
  explicit SessionClient(std::shared_ptr<GatewaySession> session) : session_(std::move(session)) {}
  [[nodiscard]] bool sessionValid() const override { return session_->snapshot().valid; }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<GatewaySession> session_;
};

}  // namespace

LoadJob makeLoadJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters) {
  return [crypt = std::move(crypt), updaters = std::move(updaters)](
             const Context& ctx, const std::filesystem::path& path) -> Result<LoadOutcome> {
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
    auto remembered = rememberedPassword(*config, *crypt);
    if (out.updater && out.updater->status().phase == "needs_recovery" &&
        !out.updater->recover(ctx)) {
      out.warning = "上次更新结果尚未确认，请在设置中核实。";
    }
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
