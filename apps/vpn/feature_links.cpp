/*
 * Adapts this build's identity sign-in, updater and local proxy to the desktop's seam types. Each
 * factory returns a lambda or object that converts between veraro and veraro::desktop types and
 * passes errors through unchanged. ClientUpdater and RunningProxy hold a shared gateway session,
 * so the session lives as long as they do. proxyStarter works only with the Gate that processGate
 * returns: it downcasts the desktop gate to reach the shared veraro::ProcessGate that the proxy
 * checks.
 */
#include "feature_links.hpp"

#include <utility>

#include "identity/identity.hpp"
#include "proxy/process_gate.hpp"
#include "proxy/proxy.hpp"
#include "update/updater.hpp"

namespace veraro::desktop {
namespace {

// Forwards each call to the wrapped updater. hasNativeInstaller reports whether a native installer
// existed when this object was created.
class ClientUpdater final : public Updater {
 public:
  ClientUpdater(std::unique_ptr<veraro::Updater> updater, bool native,
                std::shared_ptr<GatewaySession> session)
      : updater_(std::move(updater)), native_(native), session_(std::move(session)) {}

  [[nodiscard]] UpdateStatus status() const override {
    // Copies the veraro status into the desktop one, turning its state into the text returned by
    // word().
    const veraro::UpdateStatus s = updater_->status();
    return UpdateStatus{std::string(s.word()), s.available, s.version, s.progress,
                        s.restart_required};
  }
  Status check(const Context& ctx) override { return updater_->check(ctx); }
  Status install(const Context& ctx) override { return updater_->install(ctx); }
  Status recover(const Context& ctx) override { return updater_->recover(ctx); }
  [[nodiscard]] bool hasNativeInstaller() const override { return native_; }

 private:
  std::unique_ptr<veraro::Updater> updater_;
  bool native_;
  std::shared_ptr<GatewaySession> session_;  // the updater's gateway
};

class Gate final : public ProcessGate {
 public:
  // Passes on an error from the inner gate as a desktop Status, and discards whatever a success
  // carries.
  Status allow(std::uint32_t pid) override {
    auto granted = gate_->allow(pid);
    if (!granted) {
      return std::unexpected(granted.error());
    }
    return {};
  }
  void clear() override { gate_->clear(); }
  [[nodiscard]] std::vector<ProcessGrant> grants() const override {
    std::vector<ProcessGrant> out;
    for (const veraro::ProcessGrant& grant : gate_->grants()) {
      out.push_back({grant.name, grant.pid});
    }
    return out;
  }
  // proxyStarter passes this shared gate to the proxy, so grants made through allow are the ones
  // the running proxy checks.
  [[nodiscard]] const std::shared_ptr<veraro::ProcessGate>& authorizer() const { return gate_; }

 private:
  std::shared_ptr<veraro::ProcessGate> gate_ = std::make_shared<veraro::ProcessGate>();
};

// The running proxy; keeps the gateway session it relays through alive.
class RunningProxy final : public LocalProxy {
 public:
  RunningProxy(std::unique_ptr<Proxy> proxy, std::shared_ptr<GatewaySession> session)
      : proxy_(std::move(proxy)), session_(std::move(session)) {}
  // Members are destroyed in reverse order, which would release session_ before proxy_. Resetting
  // here ends the proxy while the session it relays through is still held.
  ~RunningProxy() override { proxy_.reset(); }
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;
  [[nodiscard]] std::vector<std::string> addresses() const override { return proxy_->addresses(); }
  void close() override { (void)proxy_->close(); }

 private:
  std::unique_ptr<Proxy> proxy_;
  std::shared_ptr<GatewaySession> session_;
};

}  // namespace

PasswordLogin identitySignIn() {
  return [](const Context& ctx, const std::filesystem::path& path, std::string_view account,
            const SecretString& password,
            std::string_view verificationCode) -> Result<IdentityCredential> {
    const SecretString code{std::string(verificationCode)};
    auto signedIn = identity::passwordCredentialForConfig(ctx, path, account, password, code);
    if (!signedIn) {
      return std::unexpected(signedIn.error());
    }
    return IdentityCredential{std::move(signedIn->account), std::move(signedIn->email),
                              std::move(signedIn->password)};
  };
}

UpdaterFactory clientUpdaters() {
  return [](const Context&, const Config& config,
            std::shared_ptr<GatewaySession> session) -> Result<std::shared_ptr<Updater>> {
    // With no default update directory, this fails with a configuration error and keeps the cause
    // wrapped inside it.
    auto directory = defaultUpdateDirectory();
    if (!directory) {
      return fail(
          Error(Code::Config, "no roaming configuration directory").wrap(directory.error()));
    }
    // Whether this pointer is null becomes the answer of hasNativeInstaller.
    std::shared_ptr<PackageInstaller> installer = nativeInstaller(config);
    auto updater = veraro::Updater::create(gatewayUpdateSource(*session), *directory, installer);
    if (!updater) {
      return std::unexpected(updater.error());
    }
    // The session moves into the wrapper, so it lives as long as the updater that reads from it.
    return std::make_shared<ClientUpdater>(std::move(*updater), installer != nullptr,
                                           std::move(session));
  };
}

std::shared_ptr<ProcessGate> processGate() {
  return std::make_shared<Gate>();
}

StartProxy proxyStarter() {
  return [](GatewayClient& client, const std::shared_ptr<ProcessGate>& gate,
            const Config& config) -> Result<std::shared_ptr<LocalProxy>> {
    std::shared_ptr<GatewaySession> session = gatewaySessionOf(client);
    // Only a Gate from processGate() passes this cast. Any other ProcessGate, or a client with no
    // gateway session, fails with a configuration error.
    auto* grants = dynamic_cast<Gate*>(gate.get());
    if (!session || grants == nullptr) {
      return fail(Code::Config, "the local proxy needs this build's gateway client and gate");
    }
    auto started = startProxy(*session, grants->authorizer(),
                              config.proxy_ipv6 ? ProxyIPv6::On : ProxyIPv6::Off);
    if (!started) {
      return std::unexpected(started.error());
    }
    // The RunningProxy shares ownership of the session, so the session stays alive while the proxy
    // runs.
    return std::make_shared<RunningProxy>(std::move(*started), std::move(session));
  };
}

}  // namespace veraro::desktop
