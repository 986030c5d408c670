#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/host/service_manager.hpp"

namespace veraro::testing {

// The service manager in memory: the dispatcher runs the service function
// on the calling thread, the registered handler is kept for the test to call
// (`control`), and every report is recorded in order.
class FakeServiceManager final : public ServiceManager {
 public:
  Result<std::string> sid = std::string("S-1-5-18");
  std::optional<Error> dispatcher_failure;
  std::optional<Error> register_failure;
  std::string dispatched_name;
  std::string registered_name;
  // Runs after the service function returned, before the dispatcher does:
  // where a control can still meet the finished service.
  std::function<void()> after_service_main;

  Result<std::string> processUserSID() override { return sid; }

  Status runDispatcher(std::string_view name, const std::function<void()>& service_main) override {
    dispatched_name = std::string(name);
    if (dispatcher_failure) {
      return std::unexpected(*dispatcher_failure);
    }
    service_main();
    if (after_service_main) {
      after_service_main();
    }
    return {};
  }

  Status registerHandler(std::string_view name, ServiceControlHandler handler) override {
    registered_name = std::string(name);
    if (register_failure) {
      return std::unexpected(*register_failure);
    }
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    return {};
  }

  void setStatus(const ScmStatus& status) override {
    std::lock_guard lock(mu_);
    reports_.push_back(status);
  }

  // Sends a control as the manager would; none when no handler is
  // registered.
  std::optional<std::uint32_t> control(std::uint32_t code) {
    ServiceControlHandler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    if (!handler) {
      return std::nullopt;
    }
    return handler(code);
  }

  [[nodiscard]] std::vector<ScmStatus> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  ServiceControlHandler handler_;
  std::vector<ScmStatus> reports_;
};

}  // namespace veraro::testing
