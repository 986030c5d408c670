#pragma once

// The sessions the service hands its controller: an IP session that records
// why it failed when diagnostics are switched on, the network left pending by
// an earlier run, and the factory that turns a connect request into a
// session.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/gateway_session.hpp"
#include "service/controller/controller.hpp"
#include "service/device/packet_device.hpp"
#include "service/journal/durable_network.hpp"

namespace veraro {

// The service process's environment variable `name`; none when unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;
// The variables of this process.
std::optional<std::string> processEnvironment(std::string_view name);

inline constexpr std::string_view kDiagnosticsVariable = "ZEL_VM_DIAGNOSTICS";
inline constexpr std::string_view kSessionErrorName = "last-session-error.json";
// The most bytes of an error's text the session failure record keeps.
inline constexpr std::size_t kSessionErrorLimit = 2048;
inline constexpr std::size_t kMaxServiceAccountBytes = 128;

// The packet driver backend a configuration's driver_backend names: empty or
// "wintun" → "wintun", "self" → "self"; anything else (also "Wintun") is
// Code::Config.
Result<std::string> chooseDriverBackend(std::string_view configured);

// The backend a journal was written for; an empty value is "self".
std::string journalBackend(const NetworkJournal& journal);

// A session, normally the IP service, that writes last-session-error.json
// in the state directory when its run ends with an error and the variable
// ZEL_VM_DIAGNOSTICS is exactly "1". Status, view and disconnect are the
// inner session's. When it is destroyed, the inner session and then
// `keep_alive` are released, then `released` runs (the service gives the
// memory they freed back to the system there).
class DiagnosticIPSession final : public ServiceSession, public ServiceViewSource {
 public:
  // `keep_alive` is released only after the inner session (the gateway
  // client the IP service refers to).
  DiagnosticIPSession(std::shared_ptr<ServiceSession> inner, std::filesystem::path state_dir,
                      EnvironmentReader environment, std::shared_ptr<const void> keep_alive = {},
                      std::function<void()> released = {});
  ~DiagnosticIPSession() override;
  DiagnosticIPSession(const DiagnosticIPSession&) = delete;
  DiagnosticIPSession& operator=(const DiagnosticIPSession&) = delete;

  Status disconnect(const Context& ctx) override;
  Status run(const Context& ctx) override;
  [[nodiscard]] IPServiceStatus serviceStatus() const override;
  // The inner session's view; an empty one when it offers none.
  [[nodiscard]] ServiceView view() const override;

 private:
  std::shared_ptr<const void> keep_alive_;
  std::shared_ptr<ServiceSession> inner_;
  std::filesystem::path state_dir_;
  EnvironmentReader environment_;
  std::function<void()> released_;
};

// Writes {"error": the first 2048 bytes of the text} to
// `state_dir`/last-session-error.json in place; failures are ignored.
void writeSessionError(const std::filesystem::path& state_dir, const Error& error);

// The network a journal left pending at start-up, held through the
// transaction its recovery returned. It never runs; only a disconnect ends
// it, by restoring and releasing the network.
class RetainedNetwork final : public ServiceSession {
 public:
  // `confirmed` tells whether the transaction's protection is in force.
  RetainedNetwork(IPNetworkTransaction& transaction, std::function<bool()> confirmed);

  // Block, then restore, then release only when the restore succeeded; the
  // first error.
  Status disconnect(const Context& ctx) override;
  // Fails at once with Code::NetworkRecovery.
  Status run(const Context& ctx) override;
  // "blocked" with the user text of network_needs_recovery, no attempts.
  [[nodiscard]] IPServiceStatus serviceStatus() const override;

 private:
  IPNetworkTransaction& transaction_;
  std::function<bool()> confirmed_;
};

// What the session factory works with; everything outlives the factory.
struct SessionFactoryParts {
  std::filesystem::path config_path;
  std::filesystem::path state_dir;
  // The backend chosen at start-up.
  std::string backend;
  IPNetwork* network = nullptr;
  IPDeviceFactory open_device;
  // The gateway client's environment (trust, clock, socket preparation); its
  // trust also verifies every configuration load.
  ClientEnvironment gateway;
  EnvironmentReader environment;
  std::shared_ptr<const Clock> clock = systemClock();
  // Runs when a session built here has been released; may be empty.
  std::function<void()> release_memory;
};

// The controller's session factory: the configuration loaded again (the
// backend must still be the one of start-up, else Code::Config), the gateway
// client opened (with device enrollment when the configuration names an
// enrollment endpoint and no certificate file), the account checked (1 to
// 128 bytes, else Code::Auth) and signed in, then the IP service wrapped in a
// DiagnosticIPSession. Its dispose action closes the gateway client; a
// failure after the client was opened closes it at once.
ServiceSessionFactory makeServiceSessionFactory(SessionFactoryParts parts);

}  // namespace veraro
