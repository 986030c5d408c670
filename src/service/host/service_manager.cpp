#include "service/host/service_manager.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "control/service_protocol.hpp"

namespace veraro {
namespace {

bool sameError(const Error& a, const Error& b) {
  return a.code() == b.code() && a.sysDomain() == b.sysDomain() && a.sysCode() == b.sysCode() &&
         a.detail() == b.detail() &&
         std::ranges::equal(a.causes(), b.causes(),
                            [](const Error& x, const Error& y) { return sameError(x, y); });
}

bool carries(const Error& error, const Error& cause) {
  return sameError(error, cause) ||
         std::ranges::any_of(error.causes(), [&](const Error& c) { return carries(c, cause); });
}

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
    // A failure that only tells of the stop is none; a real failure that
    // happened to meet a stop still is.
    const bool failed = !served && !endedByStop(ctx_, served.error());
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
    // A control that comes as the service finishes finds "stopped" reported:
    // nothing is left to stop, and nothing may be reported after it.
    if (status_.State == kServiceStopped) {
      return control == kControlStop || control == kControlShutdown ||
                     control == kControlInterrogate
                 ? kNoError
                 : kErrorCallNotImplemented;
    }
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

bool endedByStop(const Context& ctx, const Error& error) {
  const std::optional<Error> cause = ctx.err();
  return cause && carries(error, *cause);
}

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
