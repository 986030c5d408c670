#pragma once

// How the desktop writes durations, byte counts, usage budgets and route
// states.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "gateway/records.hpp"

namespace veraro::desktop {

// "999 B", "1.0 KB", ... "2000.0 TB"; a negative count is 0 B.
std::string humanBytes(std::int64_t count);

struct BudgetShare {
  std::int64_t used = 0;
  float fraction = 0;
  std::int64_t remaining = 0;
  friend bool operator==(const BudgetShare&, const BudgetShare&) = default;
};
BudgetShare budgetDisplay(const Time& now, const Budget& budget);

// The connection clock "HH:MM:SS" from `since` to `now` (hours unbounded,
// a negative span is zero).
std::string connectionDuration(const Time& since, const Time& now);

// "HH:MM:SS" of `time` in its own offset.
std::string clockTime(const Time& time);

bool sameEndpoint(std::string_view a, std::string_view b);
bool routeSelectable(const Route& route, const Time& now, std::string_view configured);

struct RouteDescription {
  std::string_view description;
  std::string_view label;
  friend bool operator==(const RouteDescription&, const RouteDescription&) = default;
};
RouteDescription routeDescription(const Route& route, const Time& now, std::string_view configured);

}  // namespace veraro::desktop
