/*
 * Table tests that pin the text and numbers the desktop window shows: byte counts, budget shares,
 * connection durations, clock times and route labels. Each case is run through the formatting
 * function and compared with the expected value, and the case's name or input is streamed into the
 * failure message.
 */
#include "desktop/formats.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace veraro::desktop {
namespace {

// A whole-second Time with its other two fields zero.
Time at(std::int64_t unixSeconds) {
  return Time{unixSeconds, 0, 0};
}

// The cases show decimal steps of 1000 with one decimal place above plain bytes, negatives shown
// as "0 B", and no carrying into the next unit: 999999 gives "1000.0 KB". TB is the top unit, so
// int64 max divided by 10^12 gives "9223372.0 TB".
TEST(HumanBytes, Table) {
  const struct {
    std::int64_t count;
    std::string_view text;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1536000, "1.5 MB"},
      {999999, "1000.0 KB"},
      {2'000'000'000'000'000, "2000.0 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9223372.0 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanBytes(c.count), c.text) << c.count;
  }
}

// Used is upload plus download with negatives taken as zero; share is used over limit, capped at
// one; left is limit minus used minus reserve. For example, limit 400 with 60+40 used gives share
// 0.25 and 300 left, or 250 left with a reserve of 50. An expiry equal to now already counts as
// expired.
TEST(BudgetDisplay, Table) {
  const Time now = at(1000);
  const auto budget = [](std::int64_t limit, std::int64_t up, std::int64_t down,
                         std::int64_t reserved, std::int64_t expires) {
    Budget b;
    b.limit = limit;
    b.upload = up;
    b.download = down;
    b.reserved = reserved;
    b.expires = at(expires);
    return b;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Two counts of 2^62 add up to 2^63, one past int64 max, so this case checks that the sum
  // saturates at kMax.
  constexpr std::int64_t k62 = std::int64_t{1} << 62;
  const struct {
    const char* name;
    Budget b;
    BudgetShare want;
  } cases[] = {
      {"a quarter used", budget(400, 60, 40, 0, 2000), {100, 0.25F, 300}},
      {"reserve taken off", budget(400, 60, 40, 50, 2000), {100, 0.25F, 250}},
      {"negative reserve and counts are zero", budget(400, -60, 40, -50, 2000), {40, 0.1F, 360}},
      {"over the limit caps at one", budget(100, 150, 0, 0, 2000), {150, 1.0F, 0}},
      {"limit zero: no share, nothing left", budget(0, 5, 5, 0, 2000), {10, 0.0F, 0}},
      {"expired: nothing left", budget(400, 60, 40, 0, 1000), {100, 0.25F, 0}},
      {"sum saturates", budget(kMax, k62, k62, 0, 2000), {kMax, 1.0F, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(budgetDisplay(now, c.b), c.want) << c.name;
  }
}

TEST(ConnectionDuration, Table) {
  // Hours do not wrap at 24; an end before the start gives zero; 0.9 s to 2.1 s is 1.2 s,
  // truncated to one second. In clockTime the third field adds 3600 s to 23:01:01, which wraps to
  // 00:01:01.
  EXPECT_EQ(connectionDuration(at(0), at(100 * 3600)), "100:00:00");
  EXPECT_EQ(connectionDuration(at(0), at(3661)), "01:01:01");
  EXPECT_EQ(connectionDuration(at(10), at(5)), "00:00:00");
  EXPECT_EQ(connectionDuration(Time{0, 900'000'000, 0}, Time{2, 100'000'000, 0}), "00:00:01");
  EXPECT_EQ(clockTime(Time{3600 * 23 + 61, 0, 3600}), "00:01:01");
}

TEST(Routes, DescriptionSelectionAndSameEndpoint) {
  const Time now = at(1000);
  const auto route = [](std::string endpoint, bool enabled, std::int64_t expires) {
    Route r;
    r.endpoint = std::move(endpoint);
    r.enabled = enabled;
    r.expires = at(expires);
    return r;
  };
  const std::string configured = "https://gw.example";
  const struct {
    Route r;
    RouteDescription want;
    bool selectable;
  } cases[] = {
      {route("https://other.example", false, 2000), {"暂不可用", "不可用"}, false},
      {route("https://gw.example", true, 1000), {"线路信息已过期，请刷新", "已过期"}, false},
      {route("https://gw.example//", true, 2000), {"当前线路", "已选择"}, false},
      {route("https://other.example", true, 2000), {"可用", "选择"}, true},
      {route("", true, 2000), {"可用", "选择"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeDescription(c.r, now, configured), c.want) << c.r.endpoint;
    EXPECT_EQ(routeSelectable(c.r, now, configured), c.selectable) << c.r.endpoint;
  }
  // Two empty endpoints are never treated as the same.
  EXPECT_FALSE(sameEndpoint("", ""));
  EXPECT_TRUE(sameEndpoint("https://a/", "https://a"));
}

}  // namespace
}  // namespace veraro::desktop
