// The scripted stand-ins that draw the desktop client's window without a
// service, a gateway or an update server: a clock that moves only when told,
// an updater that reports what it is given, a process gate with fixed grants
// and the reply of a connected service with two budgets. Shared by the
// screenshot tool and the window benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "desktop/desktop_window.hpp"
#include "desktop/window_ui.hpp"

namespace veraro::desktop::scripted {

class SetClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return now_; }
  bool waitUntil(const Context& ctx, TimePoint) const override { return !ctx.done(); }
  [[nodiscard]] Context withTimeout(const Context& parent, Duration) const override {
    return Context::withCancel(parent);
  }
  TimePoint now_ = std::chrono::system_clock::now();
};

class ScriptedUpdater final : public Updater {
 public:
  [[nodiscard]] UpdateStatus status() const override { return current; }
  Status check(const Context&) override { return {}; }
  Status install(const Context&) override { return {}; }
  Status recover(const Context&) override { return {}; }
  [[nodiscard]] bool hasNativeInstaller() const override { return true; }
  UpdateStatus current;
};

class Gate final : public ProcessGate {
 public:
  explicit Gate(std::vector<ProcessGrant> granted) : granted_(std::move(granted)) {}
  Status allow(std::uint32_t) override { return {}; }
  void clear() override {}
  [[nodiscard]] std::vector<ProcessGrant> grants() const override { return granted_; }

 private:
  std::vector<ProcessGrant> granted_;
};

// Connected for 4 h 12 min 34 s in Tokyo, with a monthly and a daily budget.
inline ServiceReply connectedReply(const Clock& clock) {
  ServiceReply r;
  r.state = "connected";
  r.is_protected = true;
  r.account = "subject-1";
  ServiceView view;
  view.connected_at = Time::fromSystem(clock.now() - std::chrono::seconds(4 * 3600 + 754));
  view.updated_at = Time::fromSystem(clock.now());
  view.region = "东京";
  Budget month;
  month.period = "month";
  month.limit = 100'000'000'000;
  month.upload = 3'400'000'000;
  month.download = 27'100'000'000;
  month.expires = Time::fromSystem(clock.now() + std::chrono::hours(24 * 12));
  Budget day = month;
  day.period = "day";
  day.limit = 5'000'000'000;
  day.upload = 310'000'000;
  day.download = 1'290'000'000;
  day.expires = Time::fromSystem(clock.now() + std::chrono::hours(9));
  view.usage = std::vector<Budget>{month, day};
  r.view = view;
  return r;
}

}  // namespace veraro::desktop::scripted
