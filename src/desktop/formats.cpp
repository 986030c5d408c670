/*
 * Turns raw counts and times into the strings and figures the desktop views show: byte sizes in
 * decimal units, a usage budget's used bytes, filled share and what is left, an elapsed connection
 * clock, a local wall-clock time, and a route's text and button label. Each function takes the
 * current time as an argument and reads no clock. The route helpers share one endpoint comparison,
 * so what can be selected and how it is labelled agree.
 */
#include "desktop/formats.hpp"

#include <array>
#include <cstdio>
#include <limits>

namespace veraro::desktop {

std::string humanBytes(std::int64_t count) {
  if (count < 0) {
    count = 0;
  }
  std::array<char, 48> out{};
  if (count < 1000) {
    std::snprintf(out.data(), out.size(), "%lld B", static_cast<long long>(count));
    return out.data();
  }
  constexpr std::array<const char*, 4> kUnits{"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(count);
  std::size_t divisions = 0;
  // Divides by 1000 until the value is under 1000 or the units run out. For example, 1,500,000
  // gives 1.5 after two divisions, so kUnits[1] and "1.5 MB". The loop runs at least once because
  // count is at least 1000 here, so divisions - 1 never underflows.
  while (value >= 1000 && divisions < kUnits.size()) {
    value /= 1000;
    ++divisions;
  }
  std::snprintf(out.data(), out.size(), "%.1f %s", value, kUnits.at(divisions - 1));
  return out.data();
}

BudgetShare budgetDisplay(const Time& now, const Budget& budget) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t up = budget.upload > 0 ? budget.upload : 0;
  const std::int64_t down = budget.download > 0 ? budget.download : 0;
  BudgetShare out;
  // Negative sides count as zero, and the sum saturates at the int64 maximum. Example: upload 300,
  // download 500, limit 1000 and reserved 100 give used 800, fraction 0.8 and remaining 100. With
  // no positive limit, fraction and remaining stay 0.
  out.used = up > kMax - down ? kMax : up + down;
  if (budget.limit > 0) {
    const double share = static_cast<double>(out.used) / static_cast<double>(budget.limit);
    out.fraction = share > 1 ? 1.0F : static_cast<float>(share);
    std::int64_t remaining = budget.limit > out.used ? budget.limit - out.used : 0;
    const std::int64_t reserved = budget.reserved > 0 ? budget.reserved : 0;
    remaining = remaining > reserved ? remaining - reserved : 0;
    out.remaining = remaining;
  }
  // A budget at or past its expiry has nothing left, whatever its limit.
  if (!(now < budget.expires)) {
    out.remaining = 0;
  }
  return out;
}

std::string connectionDuration(const Time& since, const Time& now) {
  std::int64_t seconds = now.unix_seconds - since.unix_seconds;
  // Borrows a second when the nanoseconds wrap: from 10.9 s to 12.1 s is one whole second,
  // "00:00:01".
  if (now.nanos < since.nanos) {
    --seconds;
  }
  if (seconds < 0) {
    seconds = 0;
  }
  std::array<char, 40> out{};
  std::snprintf(out.data(), out.size(), "%02lld:%02lld:%02lld",
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60));
  return out.data();
}

std::string clockTime(const Time& time) {
  std::int64_t local = time.unix_seconds + time.offset_seconds;
  // The % keeps the sign of a negative value, so the result is wrapped: -3600 becomes 82800, which
  // prints as "23:00:00".
  local %= 86400;
  if (local < 0) {
    local += 86400;
  }
  std::array<char, 16> out{};
  std::snprintf(out.data(), out.size(), "%02lld:%02lld:%02lld",
                static_cast<long long>(local / 3600), static_cast<long long>(local / 60 % 60),
                static_cast<long long>(local % 60));
  return out.data();
}

namespace {
std::string_view withoutTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}
}  // namespace

bool sameEndpoint(std::string_view a, std::string_view b) {
  // An empty first endpoint never matches. Otherwise trailing slashes are ignored on both sides,
  // so "host/" equals "host".
  if (a.empty()) {
    return false;
  }
  return withoutTrailingSlashes(a) == withoutTrailingSlashes(b);
}

bool routeSelectable(const Route& route, const Time& now, std::string_view configured) {
  return route.enabled && now < route.expires && !sameEndpoint(route.endpoint, configured);
}

RouteDescription routeDescription(const Route& route, const Time& now,
                                  std::string_view configured) {
  // The checks run in the same order as routeSelectable's conditions, so a route can be selected
  // exactly when the last pair is returned.
  if (!route.enabled) {
    return {"暂不可用", "不可用"};
  }
  if (!(now < route.expires)) {
    return {"线路信息已过期，请刷新", "已过期"};
  }
  if (sameEndpoint(route.endpoint, configured)) {
    return {"当前线路", "已选择"};
  }
  return {"可用", "选择"};
}

}  // namespace veraro::desktop
