#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "service/firewall/network_protection.hpp"
#include "service/firewall/protection_filters.hpp"

namespace veraro::testing {

// The protection filters held in memory. state() is the filter set now in
// force as one line: "released", or the form and what its filters depend on
// ("blocked peer=192.0.2.10:443 luid=0x35000000000007", "tunnel ..."). Every
// call is logged as a line ("protect blocked peer=...", "release
// peer=...", with " -> failed" when it failed). Like the real filters, a
// request either replaces the whole set or, when it fails, leaves it as it
// was; a plan without peer, port or LUID is refused before anything changes.
class FakeNetworkProtection final : public NetworkProtection {
 public:
  // The next call (protect or release) fails with `error`, once.
  void failNextCall(Error error) {
    std::scoped_lock lock(mu_);
    next_failure_ = std::move(error);
  }
  // Every call from now on fails with `error` (nullopt: none does).
  void failEveryCall(std::optional<Error> error) {
    std::scoped_lock lock(mu_);
    every_failure_ = std::move(error);
  }
  // Sets the state directly, as if left by an earlier process.
  void setState(std::string state) {
    std::scoped_lock lock(mu_);
    state_ = std::move(state);
  }

  [[nodiscard]] std::string state() const {
    std::scoped_lock lock(mu_);
    return state_;
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::scoped_lock lock(mu_);
    return calls_;
  }

  // What the filters of `plan` depend on.
  static std::string planText(const IPPlan& plan) {
    char luid[32];
    std::snprintf(luid, sizeof luid, "0x%llx",
                  static_cast<unsigned long long>(plan.interface_info.interface_luid));
    return "peer=" + net::SocketAddress{.ip = plan.peer, .port = plan.peer_port}.text() +
           " luid=" + luid;
  }

  Status protect(const IPPlan& plan, ProtectionForm form) override {
    const std::string set =
        std::string(form == ProtectionForm::Tunnel ? "tunnel " : "blocked ") + planText(plan);
    return request("protect " + set, plan, set);
  }

  Status release(const IPPlan& plan) override {
    return request("release " + planText(plan), plan, "released");
  }

 private:
  Status request(std::string call, const IPPlan& plan, std::string next) {
    std::scoped_lock lock(mu_);
    std::optional<Error> failure = std::exchange(next_failure_, std::nullopt);
    if (!failure && every_failure_) {
      failure = every_failure_;
    }
    if (!failure) {
      if (auto checked = checkProtectionPlan(plan); !checked) {
        failure = checked.error();
      }
    }
    if (failure) {
      calls_.push_back(std::move(call) + " -> failed");
      return fail(*std::move(failure));
    }
    calls_.push_back(std::move(call));
    state_ = std::move(next);
    return {};
  }

  mutable std::mutex mu_;
  std::string state_ = "released";
  std::vector<std::string> calls_;
  std::optional<Error> next_failure_;
  std::optional<Error> every_failure_;
};

}  // namespace veraro::testing
