/*
 * Builds and wraps the sessions the controller runs: a factory closure that reloads the
 * configuration, opens and signs in a gateway client and wraps the resulting IP service in a
 * DiagnosticIPSession; a RetainedNetwork that stands in for a network an earlier run left pending;
 * and small helpers for backends and the environment. A DiagnosticIPSession shares ownership of
 * the gateway client with the factory's dispose action, so the client outlives the IP service that
 * refers to it.
 */
#include "service/host/service_sessions.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "access/load_config.hpp"
#include "base/json.hpp"
#include "gateway/open_account.hpp"
#include "product/messages.hpp"
#include "service/session/ip_service.hpp"

namespace veraro {

// Only these exact spellings are accepted, so a configuration naming "Wintun" or " self" fails
// here rather than falling back to a default.
Result<std::string> chooseDriverBackend(std::string_view configured) {
  if (configured.empty() || configured == "wintun") {
    return std::string("wintun");
  }
  if (configured == "self") {
    return std::string("self");
  }
  return fail(Code::Config, "unknown driver backend \"" + std::string(configured) + "\"");
}

std::string journalBackend(const NetworkJournal& journal) {
  const std::string& backend = journal.plan.interface_info.backend;
  return backend.empty() ? std::string("self") : backend;
}

std::optional<std::string> processEnvironment(std::string_view name) {
  // Nothing in the service sets variables, so reading them is safe.
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

// ---- DiagnosticIPSession ----------------------------------------------------

DiagnosticIPSession::DiagnosticIPSession(std::shared_ptr<ServiceSession> inner,
                                         std::filesystem::path state_dir,
                                         EnvironmentReader environment,
                                         std::shared_ptr<const void> keep_alive,
                                         std::function<void()> released)
    : keep_alive_(std::move(keep_alive)),
      inner_(std::move(inner)),
      state_dir_(std::move(state_dir)),
      environment_(std::move(environment)),
      released_(std::move(released)) {}

DiagnosticIPSession::~DiagnosticIPSession() {
  // The inner session refers to what `keep_alive_` holds, so it goes first.
  inner_.reset();
  keep_alive_.reset();
  if (released_) {
    released_();
  }
}

Status DiagnosticIPSession::disconnect(const Context& ctx) {
  return inner_->disconnect(ctx);
}

Status DiagnosticIPSession::run(const Context& ctx) {
  Status result = inner_->run(ctx);
  // The record is written only when a reader is present and returns exactly "1"; "true", "yes" or
  // an unset variable write nothing, and a successful run never writes.
  if (!result && environment_ && environment_(kDiagnosticsVariable) == "1") {
    writeSessionError(state_dir_, result.error());
  }
  return result;
}

IPServiceStatus DiagnosticIPSession::serviceStatus() const {
  return inner_->serviceStatus();
}

ServiceView DiagnosticIPSession::view() const {
  // The view is reached by a cross-cast, so an inner session that does not also derive from
  // ServiceViewSource yields a default-constructed view instead of failing.
  if (const auto* source = dynamic_cast<const ServiceViewSource*>(inner_.get())) {
    return source->view();
  }
  return {};
}

void writeSessionError(const std::filesystem::path& state_dir, const Error& error) {
  json::Value record = json::Value::object();
  // A cut through a multi-byte character is written as U+FFFD.
  record["error"] = error.text().substr(0, kSessionErrorLimit);
  const std::string text = json::dump(record);
  // The file is truncated and rewritten in place, so only the latest failure is kept.
  std::ofstream out(state_dir / kSessionErrorName, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed write is ignored: the record is a help for diagnosis only.
}

// ---- RetainedNetwork --------------------------------------------------------

RetainedNetwork::RetainedNetwork(IPNetworkTransaction& transaction, std::function<bool()> confirmed)
    : transaction_(transaction), confirmed_(std::move(confirmed)) {}

Status RetainedNetwork::disconnect(const Context& ctx) {
  // Only the first failure is kept; for example, a failed block followed by a successful restore
  // and a failed release returns the block's error.
  std::optional<Error> first;
  if (auto blocked = transaction_.block(ctx); !blocked) {
    first = blocked.error();
  }
  // Release runs only after a successful restore; a failed restore skips it, leaving the
  // transaction unreleased.
  if (auto restored = transaction_.restore(ctx); !restored) {
    first = first.value_or(restored.error());
  } else if (auto released = transaction_.release(ctx); !released) {
    first = first.value_or(released.error());
  }
  if (first) {
    return fail(*first);
  }
  return {};
}

Status RetainedNetwork::run(const Context& /*ctx*/) {
  return fail(Code::NetworkRecovery, "a network left by an earlier run awaits a disconnect");
}

IPServiceStatus RetainedNetwork::serviceStatus() const {
  IPServiceStatus status;
  status.State = ServiceState::Blocked;
  status.Failure = std::string(message(Error(Code::NetworkRecovery)));
  status.Attempts = 0;
  // An empty confirmation callback reports the network as unprotected.
  status.Protected = confirmed_ && confirmed_();
  return status;
}

// ---- the session factory ----------------------------------------------------

namespace {

// Every factory failure carries no session and no dispose action, so the controller has nothing to
// clean up.
ServiceSessionBuild failed(Error error) {
  return ServiceSessionBuild{nullptr, {}, std::move(error)};
}

Result<std::unique_ptr<GatewaySession>> openGatewayClient(const Context& ctx,
                                                          const SessionFactoryParts& parts,
                                                          const Config& config,
                                                          const std::string& account,
                                                          const SecretString& password) {
  // Enrollment is used only when an endpoint is named and no certificate file is configured; with
  // a certificate file the client is built directly from the configuration.
  if (!config.enrollment_endpoint.empty() && config.cert_file.empty()) {
    auto opened = openAccount(ctx, parts.config_path, account, password, parts.gateway);
    if (!opened) {
      return fail(opened.error());
    }
    return std::move(opened->client);
  }
  return GatewaySession::create(config, parts.gateway);
}

}  // namespace

ServiceSessionFactory makeServiceSessionFactory(SessionFactoryParts parts) {
  return [parts = std::move(parts)](const Context& ctx, const std::string& account,
                                    const SecretString& password) -> ServiceSessionBuild {
    // The configuration is read again on each connect, verified with the gateway trust, so edits
    // after start-up take effect except for the backend.
    auto config = loadConfig(parts.config_path, parts.gateway.trust);
    if (!config) {
      return failed(config.error());
    }
    auto backend = chooseDriverBackend(config->driver_backend);
    if (!backend) {
      return failed(backend.error());
    }
    // The backend chosen at start-up stays fixed; for example, a service started with "wintun"
    // whose configuration now says "self" fails each connect with Code::Config until it restarts.
    if (*backend != parts.backend) {
      return failed(Error(Code::Config, "the driver backend changed from \"" + parts.backend +
                                            "\" to \"" + *backend +
                                            "\" since the service started"));
    }
    auto opened = openGatewayClient(ctx, parts, *config, account, password);
    if (!opened) {
      return failed(opened.error());
    }
    // The client becomes shared so that the session's keep-alive and the dispose action can both
    // hold it.
    const std::shared_ptr<GatewaySession> client(std::move(*opened));
    // The account is checked only after the client is opened, so the client must be closed here; a
    // 129-byte or empty account ends with Code::Auth.
    if (account.empty() || account.size() > kMaxServiceAccountBytes) {
      client->close();
      return failed(Error(Code::Auth, "the account must have 1 to 128 bytes"));
    }
    if (auto signedIn = client->login(ctx, account, password); !signedIn) {
      client->close();
      return failed(signedIn.error());
    }
    IPServiceParts ip;
    ip.client = sessionGatewayOf(*client);
    ip.network = parts.network;
    ip.open = parts.open_device;
    ip.clock = parts.clock;
    // The IP service polls every five seconds.
    ip.poll = std::chrono::seconds(5);
    auto service = IPService::create(std::move(ip));
    if (!service) {
      client->close();
      return failed(service.error());
    }
    // The client is passed as keep-alive so it is released only after the IP service, and
    // release_memory runs once both are gone.
    auto session = std::make_shared<DiagnosticIPSession>(
        std::move(*service), parts.state_dir, parts.environment, client, parts.release_memory);
    return ServiceSessionBuild{std::move(session), [client] { client->close(); }, std::nullopt};
  };
}

}  // namespace veraro
