#pragma once

// The service's answer to control requests: it owns at most one session,
// starts it on "connect", takes it down on "disconnect" and reports its state
// on every reply. Once a session has been started, only a successful
// disconnect ends the network protection: a failed session or a stopping
// service leaves the controller "blocked".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "control/service_protocol.hpp"

namespace veraro {

// The IP session's own report of its state.
struct IPServiceStatus {
  // Idle, Connecting, Connected, Recovering or Blocked.
  ServiceState State = ServiceState::Idle;
  std::string Failure;  // user text of the last failure, empty when none
  std::uint64_t Attempts = 0;
  bool Protected = false;  // the network protection is in force
};

// What the controller needs of a session.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Releases the network protection and the session's changes for good.
  virtual Status disconnect(const Context& ctx) = 0;
  // Runs the session until it fails or `ctx` ends.
  virtual Status run(const Context& ctx) = 0;
  // Called for every reply, from any thread, also while run is in progress.
  virtual IPServiceStatus serviceStatus() const = 0;
};

// Offered by sessions that have connection details to show; the controller
// asks for it by capability.
class ServiceViewSource {
 public:
  virtual ~ServiceViewSource() = default;
  virtual ServiceView view() const = 0;
};

// What a session factory returns. The session and the dispose action are
// kept even when `error` is set: the failed session still holds the network
// until a disconnect.
struct ServiceSessionBuild {
  std::shared_ptr<ServiceSession> session;
  std::function<void()> dispose;  // releases what the factory opened; may be empty
  std::optional<Error> error;
};

// Builds a session for an accepted connect request from its context, account
// and password.
using ServiceSessionFactory = std::function<ServiceSessionBuild(
    const Context& ctx, const std::string& account, const SecretString& password)>;

// A one-shot signal: closed once, waited on by any number of threads.
class OneShotSignal {
 public:
  void close();
  [[nodiscard]] bool closed() const;
  // Waits until the signal is closed or `ctx` ends; true when closed.
  bool wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool closed_ = false;
};

struct ServiceControllerTimings {
  // How long a disconnect carried out in the background may take.
  std::chrono::milliseconds backgroundDisconnect = std::chrono::seconds(150);
};

class ServiceController {
 public:
  // `ctx` is the service context: sessions are started under it, so they
  // outlive the exchange that asked for them. A missing factory is an
  // invalid configuration.
  static Result<std::unique_ptr<ServiceController>> create(Context ctx,
                                                           ServiceSessionFactory factory,
                                                           ServiceControllerTimings timings = {});

  ServiceController(const ServiceController&) = delete;
  ServiceController& operator=(const ServiceController&) = delete;
  // Cancels the running session and joins every task of the controller.
  ~ServiceController();

  // The request handler of the control channel. A disconnect of an existing
  // session is answered at once with "disconnecting" and carried out in the
  // background; clients then poll with "status".
  ServiceReply handleIPC(const Context& ctx, const ServiceRequest& request);
  // Executes one request in the foreground.
  ServiceReply handle(const Context& ctx, const ServiceRequest& request);
  // The current state as a reply.
  [[nodiscard]] ServiceReply reply() const;
  // At service stop, after the service context was cancelled: waits until no
  // work of the controller remains and disposes the session's resources. The
  // session is not disconnected, so its protection stays for the next start.
  Status waitStopped(const Context& ctx);
  // Installs the session that stands for a network left pending by an
  // earlier run; the controller then starts "blocked".
  Status retainRecovery(std::shared_ptr<ServiceSession> retained);

 private:
  ServiceController(Context ctx, ServiceSessionFactory factory, ServiceControllerTimings timings);

  // Both run under `command_`.
  ServiceReply connect(const ServiceRequest& request);
  // Takes the current session down: cancels it, waits for its task, then
  // disconnects it and releases its resources. On failure nothing changes.
  Status disconnect(const Context& ctx);
  void runSession(const Context& sessionCtx, const std::string& sessionAccount,
                  SecretString password, const std::shared_ptr<OneShotSignal>& sessionDone);
  void startBackgroundDisconnect(const ServiceRequest& request);

  // What the controller knows of its session by itself. While it runs, the
  // session reports its own state.
  enum class Phase { Idle, Connecting, Running, Blocked };
  static ServiceState phaseState(Phase phase);

  // Declared in lock order: `command_` before `mu_`. `mu_` guards the fields
  // after it and is never held while calling out or waiting.
  Context ctx_;
  ServiceSessionFactory factory_;
  std::mutex command_;
  mutable std::mutex mu_;
  std::shared_ptr<ServiceSession> session_;
  std::function<void()> dispose_;
  std::function<void()> cancel_;
  std::shared_ptr<OneShotSignal> done_;  // present while a session exists
  Phase phase_ = Phase::Idle;
  std::optional<Error> failure_;
  std::string account_;
  std::shared_ptr<OneShotSignal> disconnectWork_;  // present during a background disconnect

  ServiceControllerTimings timings_;
  // Ends background disconnects when the controller is destroyed; unlike the
  // service context it is not cancelled at service stop.
  Context lifetime_;
  // The tasks, joined before they are replaced and at destruction. Their lock
  // may be taken while holding `command_`, never while holding `mu_`, and
  // never by the tasks themselves.
  std::mutex tasksMu_;
  std::jthread sessionTask_;
  std::jthread disconnectTask_;
};

}  // namespace veraro
