#include "service/host/service_manager.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "control/service_protocol.hpp"

namespace veraro {
namespace {

// The record and the context the service function and the handler share.
class ServiceRun {
 public:
  ServiceRun(ServiceManager& manager, const std::function<Status(const Context&)>& serve)
      : manager_(manager), serve_(serve) {}

  void serviceMain() {
    if (auto registered = manager_.registerHandler(
            kServiceName, [this](std::uint32_t control) { return handle(control); });
        !registered) {
      result_ = registered;
      ctx_.cancel();
      return;
    }
    {
      std::lock_guard lock(mu_);
      status_.State = kServiceRunning;
      status_.Accepts = kAcceptStop | kAcceptShutdown;
      status_.WaitHint = 0;
      manager_.setStatus(status_);
    }
    Status served = serve_(ctx_);
    // The context ends before the service function only by a stop.
    const bool failed = !served && !ctx_.done();
    {
      std::lock_guard lock(mu_);
      status_.State = kServiceStopped;
      status_.Accepts = 0;
      status_.Checkpoint = 0;
      status_.WaitHint = 0;
      status_.Win32Exit = failed ? kErrorServiceSpecific : kNoError;
      status_.ServiceExit = failed ? 1 : 0;
      manager_.setStatus(status_);
    }
    // A stop is no failure of the service: the process ends with success.
    result_ = failed ? std::move(served) : Status{};
    ctx_.cancel();
  }

  std::uint32_t handle(std::uint32_t control) {
    std::lock_guard lock(mu_);
    switch (control) {
      case kControlStop:
      case kControlShutdown:
        status_.State = kServiceStopPending;
        status_.Accepts = 0;
        ++status_.Checkpoint;
        status_.WaitHint = kStopWaitHintMs;
        ctx_.cancel();
        manager_.setStatus(status_);
        return kNoError;
      case kControlInterrogate:
        manager_.setStatus(status_);
        return kNoError;
      default:
        return kErrorCallNotImplemented;
    }
  }

  [[nodiscard]] Status result() const { return result_; }

 private:
  ServiceManager& manager_;
  const std::function<Status(const Context&)>& serve_;
  const Context ctx_ = Context::withCancel(Context::background());
  std::mutex mu_;  // the status record and every report
  ScmStatus status_;
  Status result_;
};

}  // namespace

Status runVPNService(ServiceManager& manager, const std::function<Status(const Context&)>& serve) {
  auto sid = manager.processUserSID();
  if (!sid) {
    return fail(Error(Code::Denied, "the service must run as LocalSystem").wrap(sid.error()));
  }
  if (*sid != kLocalSystemSID) {
    return fail(Code::Denied, "the service must run as LocalSystem, not " + *sid);
  }
  ServiceRun run(manager, serve);
  if (auto dispatched = manager.runDispatcher(kServiceName, [&run] { run.serviceMain(); });
      !dispatched) {
    return dispatched;
  }
  return run.result();
}

}  // namespace veraro
