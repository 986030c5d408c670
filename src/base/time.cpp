/*
 * Converts between Time values, the system clock and RFC 3339 text. Calendar work goes through
 * daysFromCivil and civilFromDays, which map proleptic Gregorian dates to days since 1970 and
 * back. parseRFC3339 checks fixed positions and field ranges, builds local seconds and subtracts
 * the offset. formatRFC3339 adds the offset back, splits the local seconds into a date and a time
 * of day with floorDiv, then appends the fraction and the offset. Floor division keeps instants
 * before 1970 on the right day and second.
 */
#include "base/time.hpp"

#include <array>
#include <cstdio>
#include <limits>

namespace veraro {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
constexpr std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March so that the leap day falls at the end of the year; January and
  // February belong to the previous year, so 2000-02-29 uses year 1999 and month index 11.
  year -= month <= 2 ? 1 : 0;
  // era is the 400-year cycle of 146097 days, rounded toward minus infinity for negative years.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1: (153*m+2)/5 gives the running month lengths 0, 31, 61
  // for March, April and May.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Shifts the count so that 1970-01-01 is day zero, as the static_assert below checks.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse (H. Hinnant's civil_from_days).
constexpr Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Years within the era, correcting for the 4-, 100- and 400-year leap rules; day_of_era lies in
  // 0..146096.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // mp is the month index counted from March, 0..11, and is mapped back to 1..12 two lines below.
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February, counted at the end of the shifted year, move to the next calendar year.
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// Pins kZeroUnixSeconds to 0001-01-01T00:00:00.
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kZeroUnixSeconds);

constexpr bool isLeapYear(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

constexpr unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Expects month to be 1..12; parseRFC3339 checks the month before it asks for the day count.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `at`.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Fails when the digits would run past the end, so callers can probe an offset before checking
  // the text's length.
  if (at + count > text.size()) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Rounds toward minus infinity, unlike '/': floorDiv(-1, 86400) is -1, so one second before 1970
// falls on 1969-12-31 at 23:59:59.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

Time Time::now() {
  return fromSystem(std::chrono::system_clock::now());
}

Time Time::fromSystem(std::chrono::system_clock::time_point point) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch());
  const std::int64_t count = nanos.count();
  // Keeps nanos in 0..999,999,999 before 1970: a count of -1 ns gives seconds -1 and nanos
  // 999,999,999.
  const std::int64_t seconds = floorDiv(count, kNanosPerSecond);
  return Time{seconds, static_cast<std::uint32_t>(count - seconds * kNanosPerSecond), 0};
}

std::chrono::system_clock::time_point Time::toSystem() const {
  using Point = std::chrono::system_clock::time_point;
  using Nanos = std::chrono::nanoseconds;
  // The system clock spans only a few centuries around 1970 in nanoseconds;
  // instants outside that (the zero time among them) clamp to its ends.
  constexpr std::int64_t kLimit = std::numeric_limits<Nanos::rep>::max() / kNanosPerSecond - 1;
  if (unix_seconds > kLimit) {
    return Point::max();
  }
  if (unix_seconds < -kLimit) {
    return Point::min();
  }
  const Nanos since_epoch(unix_seconds * kNanosPerSecond + static_cast<std::int64_t>(nanos));
  return Point(std::chrono::duration_cast<Point::duration>(since_epoch));
}

std::optional<Time> parseRFC3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS at fixed positions.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) {
    return std::nullopt;
  }
  // The day is checked against the real month length, so 2023-02-29 fails while 2024-02-29 passes;
  // a leap second of 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  // Position 19 exists because the text has at least 20 characters, and it must begin a fraction,
  // a 'Z' or an offset.
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // More than nine fraction digits are refused rather than cut off.
      if (++count > 9) {
        return std::nullopt;
      }
      nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (count == 0) {
      return std::nullopt;
    }
    // Scales the digits to nanoseconds: ".5" reads as 5 and becomes 500,000,000.
    for (; count < 9; ++count) {
      nanos *= 10;
    }
  }

  std::int32_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool negative = text[at] == '-';
    const auto offset_hours = digits(text, at + 1, 2);
    const auto offset_minutes = digits(text, at + 4, 2);
    // An offset must be exactly "hh:mm", so "+0530" and "+05" fail, while "-00:00" parses as zero.
    if (at + 6 > text.size() || text[at + 3] != ':' || !offset_hours || !offset_minutes ||
        *offset_hours > 23 || *offset_minutes > 59) {
      return std::nullopt;
    }
    // The offset is in seconds east of UTC, so "+05:30" gives 19800.
    offset = static_cast<std::int32_t>(*offset_hours * 3600 + *offset_minutes * 60);
    if (negative) {
      offset = -offset;
    }
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) {
    return std::nullopt;
  }

  const std::int64_t local =
      daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  // Subtracting the offset gives UTC seconds, so 2024-01-01T05:30:00+05:30 names the same instant
  // as 2024-01-01T00:00:00Z, and +05:30 is kept for formatting.
  return Time{local - offset, nanos, offset};
}

std::string formatRFC3339(const Time& time, Fraction fraction, TimeOffset offsetForm) {
  // With TimeOffset::UTC the offset is ignored, so the fields are shown in UTC and the text ends
  // in "Z".
  const std::int32_t offset = offsetForm == TimeOffset::UTC ? 0 : time.offset_seconds;
  const std::int64_t local = time.unix_seconds + offset;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t of_day = local - days * kSecondsPerDay;
  const Civil date = civilFromDays(days);

  std::array<char, 64> buffer{};
  int length =
      std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                    static_cast<long long>(date.year), date.month, date.day,
                    static_cast<long long>(of_day / 3600), static_cast<long long>(of_day / 60 % 60),
                    static_cast<long long>(of_day % 60));
  std::string out(buffer.data(), static_cast<std::size_t>(length));

  // Taking nanos modulo 10^9 keeps the fraction to at most nine digits.
  const std::uint32_t nanos = time.nanos % static_cast<std::uint32_t>(kNanosPerSecond);
  if (fraction == Fraction::Seven) {
    // Seven digits are cut off, not rounded: 123,456,789 ns prints ".1234567".
    length = std::snprintf(buffer.data(), buffer.size(), ".%07u", nanos / 100);
    out.append(buffer.data(), static_cast<std::size_t>(length));
  } else if (fraction == Fraction::Trimmed && nanos != 0) {
    length = std::snprintf(buffer.data(), buffer.size(), ".%09u", nanos);
    std::string_view digits_text(buffer.data(), static_cast<std::size_t>(length));
    // The loop always stops at a nonzero digit because nanos is not zero, so 500,000,000 ns prints
    // ".5".
    while (digits_text.back() == '0') {
      digits_text.remove_suffix(1);
    }
    out.append(digits_text);
  }

  if (offset == 0) {
    out.push_back('Z');
  } else {
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    // Only whole minutes of the offset are printed; leftover seconds are dropped from the text.
    length = std::snprintf(buffer.data(), buffer.size(), "%c%02d:%02d", offset < 0 ? '-' : '+',
                           magnitude / 3600, magnitude / 60 % 60);
    out.append(buffer.data(), static_cast<std::size_t>(length));
  }
  return out;
}

}  // namespace veraro
