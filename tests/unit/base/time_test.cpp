/*
 * Checks the RFC 3339 parser and formatter, and the conversion between Time and the system clock.
 * Parsing yields unix seconds, nanoseconds and the written offset in seconds. Formatting takes a
 * Fraction style and a TimeOffset choice: Own keeps that offset, while UTC renders the same
 * instant with Z. The tables pin a strict grammar: upper-case T and Z, a colon in the offset, one
 * to nine fraction digits, no leap seconds, and exactly four year digits.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace veraro {
namespace {

TEST(RFC3339, ParsesValidForms) {
  struct Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    std::int32_t offset;
  };
  // All offset cases name the instant 1704067200. For example, 02:30 at +02:30 is 00:00 UTC, so
  // the offset is 2*3600+30*60 = 9000. At +23:59 the offset is 86340, and the UTC instant falls
  // 86340 seconds before midnight. Before the epoch the seconds are floored, so 23:59:59.5 is -1
  // plus 500000000 nanos.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T12:34:56Z", 1709210096, 0, 0},  // leap day
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},   // divisible by 400
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000, 0},
      {"2024-01-01T00:00:00.123456789Z", 1704067200, 123456789, 0},
      {"2024-01-01T00:00:00.1Z", 1704067200, 100000000, 0},
      {"2024-01-01T02:30:00+02:30", 1704067200, 0, 9000},
      {"2023-12-31T19:00:00-05:00", 1704067200, 0, -18000},
      {"2024-01-01T00:00:00+23:59", 1704067200 - 86340, 0, 86340},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = parseRFC3339(c.text);
    // A failed ASSERT ends the test here, so the parsed value is never dereferenced when it is
    // empty.
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    EXPECT_EQ(parsed->offset_seconds, c.offset) << c.text;
  }
}

TEST(RFC3339, RefusesMalformedAndOutOfRange) {
  // Each entry must fail to parse. Field widths are fixed, so 2024-1-01 and 20240 are refused.
  // February 29 follows the Gregorian rule: 1900 is refused here while 2000 is accepted above.
  const std::string_view cases[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",   // no zone
      "2024-01-01t00:00:00Z",  // lower-case t
      "2024-01-01T00:00:00z",  // lower-case z
      "2024-01-01 00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2024-04-31T00:00:00Z",
      "2024-00-10T00:00:00Z",
      "2024-13-10T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",             // no leap seconds
      "2024-01-01T00:00:00.Z",            // empty fraction
      "2024-01-01T00:00:00.1234567890Z",  // ten digits
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00Z ",
      "2024-01-01T00:00:00ZZ",
      "+2024-01-01T00:00:00Z",
      "20240-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024-01-01T00:00:0xZ",
  };
  for (const auto text : cases) {
    EXPECT_FALSE(parseRFC3339(text)) << text;
  }
}

TEST(RFC3339, FormatsEachFractionStyle) {
  struct Case {
    Time time;
    Fraction fraction;
    TimeOffset offset;
    std::string_view expected;
  };
  // Seven truncates rather than rounds: 123456789 nanos gives .1234567, and 500 nanos is five
  // 100-nanosecond units, .0000005. Trimmed drops trailing zeros (120000000 gives .12), and drops
  // the whole fraction when it is zero. With TimeOffset::UTC, 19:00 at -05:00 comes out as 00:00
  // Z.
  const Case cases[] = {
      {Time{}, Fraction::Trimmed, TimeOffset::Own, "0001-01-01T00:00:00Z"},
      {Time{}, Fraction::Seven, TimeOffset::Own, "0001-01-01T00:00:00.0000000Z"},
      {Time{1704067200, 0, 0}, Fraction::Trimmed, TimeOffset::Own, "2024-01-01T00:00:00Z"},
      {Time{1704067200, 120000000, 0}, Fraction::Trimmed, TimeOffset::Own,
       "2024-01-01T00:00:00.12Z"},
      {Time{1704067200, 123456789, 0}, Fraction::Trimmed, TimeOffset::Own,
       "2024-01-01T00:00:00.123456789Z"},
      {Time{1704067200, 123456789, 0}, Fraction::None, TimeOffset::Own, "2024-01-01T00:00:00Z"},
      {Time{1704067200, 123456789, 0}, Fraction::Seven, TimeOffset::Own,
       "2024-01-01T00:00:00.1234567Z"},
      {Time{1704067200, 500, 0}, Fraction::Seven, TimeOffset::Own, "2024-01-01T00:00:00.0000005Z"},
      {Time{1704067200, 0, 9000}, Fraction::Trimmed, TimeOffset::Own, "2024-01-01T02:30:00+02:30"},
      {Time{1704067200, 0, -18000}, Fraction::Trimmed, TimeOffset::Own,
       "2023-12-31T19:00:00-05:00"},
      {Time{1704067200, 0, -18000}, Fraction::Trimmed, TimeOffset::UTC, "2024-01-01T00:00:00Z"},
      {Time{-1, 500000000, 0}, Fraction::Trimmed, TimeOffset::Own, "1969-12-31T23:59:59.5Z"},
      {Time{951782400, 0, 0}, Fraction::None, TimeOffset::Own, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.time, c.fraction, c.offset), c.expected);
  }
}

TEST(RFC3339, RoundTripsKeepInstantAndOffset) {
  // Default formatting must reproduce each text exactly. That includes year 0000, nine fraction
  // digits, the .000001 fraction and the +05:45 and -12:00 offsets.
  for (const std::string_view text :
       {"2024-02-29T23:59:59.999999999+05:45", "1600-03-01T00:00:00-12:00", "0000-01-01T00:00:00Z",
        "2038-01-19T03:14:08.000001Z"}) {
    const auto parsed = parseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(formatRFC3339(*parsed), text);
    // For the offset inputs, the UTC form reparses with offset zero, so this equality needs == to
    // match values whose offset fields differ.
    EXPECT_EQ(parseRFC3339(formatRFC3339(*parsed, Fraction::Trimmed, TimeOffset::UTC)), *parsed);
  }
}

TEST(Time, ConvertsToAndFromTheSystemClock) {
  // A time 1.5 s before the epoch splits into floored seconds -2 plus 500000000 nanos, and
  // converting back gives the same time_point.
  const auto point =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(-1'500'000'000));
  const Time time = Time::fromSystem(point);
  EXPECT_EQ(time.unix_seconds, -2);
  EXPECT_EQ(time.nanos, 500000000u);
  EXPECT_EQ(time.toSystem(), point);

  // Time::now must read the real clock: its value may differ from a fresh system_clock read by
  // under five seconds.
  const Time now = Time::now();
  EXPECT_FALSE(now.isZero());
  EXPECT_LT(std::chrono::abs(now.toSystem() - std::chrono::system_clock::now()),
            std::chrono::seconds(5));
  // The zero time lies outside the clock's range and clamps instead of wrapping.
  EXPECT_TRUE(Time{}.isZero());
  // Year 0001 is before the earliest system_clock time_point, so toSystem returns min() instead of
  // an overflowed value.
  EXPECT_EQ(Time{}.toSystem(), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace veraro
