#include "service/host/service_host.hpp"

#include <optional>
#include <utility>

#include "access/load_config.hpp"
#include "service/controller/controller.hpp"
#include "service/host/service_manager.hpp"
#include "service/host/startup_diagnostic.hpp"

namespace veraro {
namespace {

// Runs an action when the scope ends, on every way out.
template <class Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { action_(); }

 private:
  Action action_;
};

Status joined(Status result, const Status& more) {
  if (more) {
    return result;
  }
  if (result) {
    return more;
  }
  return fail(result.error().wrap(more.error()));
}

// The stages after the trust check; `stage` follows them so that the caller
// can name the one that failed.
Status startAndServe(const Context& ctx, const ServiceInstallation& installation,
                     const ServiceHostPlatform& platform, StartupStage& stage) {
  stage = StartupStage::NetworkState;
  if (!platform.open_network || !platform.transport) {
    return fail(Code::Config, "service host: no network or control channel");
  }
  auto opened = platform.open_network(installation.state);
  if (!opened) {
    return fail(opened.error());
  }
  const std::unique_ptr<DurableNetwork> network = std::move(*opened);
  const OnExit closeNetwork([&network] { (void)network->close(); });

  stage = StartupStage::Configuration;
  auto config = loadConfig(installation.config, platform.gateway.trust);
  if (!config) {
    return fail(config.error());
  }

  stage = StartupStage::DriverBackend;
  auto backend = chooseDriverBackend(config->driver_backend);
  if (!backend) {
    return fail(backend.error());
  }
  if (auto journal = network->pendingJournal(); journal && journalBackend(*journal) != *backend) {
    return fail(Code::NetworkRecovery, "a pending network journal belongs to driver backend \"" +
                                           journalBackend(*journal) + "\", not \"" + *backend +
                                           "\"");
  }

  std::unique_ptr<ServiceAdapter> adapter;
  const OnExit closeAdapter([&adapter] {
    if (adapter) {
      (void)adapter->close();
    }
  });
  IPDeviceFactory openDevice;
  if (*backend == "wintun") {
    stage = StartupStage::WintunAdapter;
    if (!platform.open_adapter) {
      return fail(Code::Driver, "service host: no adapter for backend \"wintun\"");
    }
    auto opened_adapter = platform.open_adapter();
    if (!opened_adapter) {
      return fail(opened_adapter.error());
    }
    adapter = std::move(*opened_adapter);
    openDevice = [raw = adapter.get()] { return raw->openDevice(); };
  } else {
    openDevice = platform.open_self_device;
  }

  stage = StartupStage::NetworkRecovery;
  const NetworkTransactionStart recovered = network->recover(ctx);
  if (recovered.transaction == nullptr && !recovered.status) {
    return fail(recovered.status.error());
  }

  stage = StartupStage::Controller;
  SessionFactoryParts parts;
  parts.config_path = installation.config;
  parts.state_dir = installation.state;
  parts.backend = *backend;
  parts.network = network.get();
  parts.open_device = std::move(openDevice);
  parts.gateway = platform.gateway;
  parts.environment = platform.environment;
  parts.clock = platform.clock;
  parts.release_memory = platform.release_memory;
  auto created = ServiceController::create(ctx, makeServiceSessionFactory(std::move(parts)));
  if (!created) {
    return fail(created.error());
  }
  const std::unique_ptr<ServiceController> controller = std::move(*created);
  Status result = [&]() -> Status {
    if (recovered.transaction != nullptr) {
      // The recovery's own result shows in the retained network's status.
      auto retained = std::make_shared<RetainedNetwork>(
          *recovered.transaction, [raw = network.get()] { return raw->protectionConfirmed(); });
      if (auto handed = controller->retainRecovery(std::move(retained)); !handed) {
        return handed;
      }
    }
    stage = StartupStage::ControlChannel;
    return serveVPNService(
        ctx, installation.owner,
        [raw = controller.get()](const Context& exchange, const ServiceRequest& request) {
          return raw->handleIPC(exchange, request);
        },
        *platform.transport, platform.serve);
  }();
  // Sessions end their attempts under the cancelled context; none is
  // disconnected, so the protection and the journal stay for the next start.
  ctx.cancel();
  return joined(std::move(result), controller->waitStopped(Context::background()));
}

}  // namespace

Status serveInstalledVPN(const Context& ctx, const ServiceInstallation& installation,
                         const ServiceHostPlatform& platform) {
  const Context serviceCtx = Context::withCancel(ctx);
  const OnExit cancel([&serviceCtx] { serviceCtx.cancel(); });
  const std::filesystem::path installationDir = installation.config.parent_path();
  // The directory is not trusted yet, so nothing is written to it.
  if (!platform.check_directory) {
    return fail(Code::Config, "service host: no trust check");
  }
  if (auto trusted = platform.check_directory(installationDir); !trusted) {
    return trusted;
  }
  StartupStage stage = StartupStage::NetworkState;
  Status result = startAndServe(serviceCtx, installation, platform, stage);
  // An error that only says the service was asked to stop is no start-up
  // failure; a real one that met a stop still is.
  if (!result && !endedByStop(ctx, result.error())) {
    (void)writeStartupDiagnostic(installationDir, stage, result.error(), *platform.clock);
  }
  return result;
}

}  // namespace veraro
