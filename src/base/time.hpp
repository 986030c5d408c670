#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veraro {

// An instant with nanosecond precision and the UTC offset it was written
// with. The default value is the zero time, 0001-01-01T00:00:00Z, which is
// what an absent time field holds.
struct Time {
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::uint32_t nanos = 0;          // 0 .. 999,999,999
  std::int32_t offset_seconds = 0;  // east of UTC; kept for formatting only

  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point point);
  [[nodiscard]] std::chrono::system_clock::time_point toSystem() const;

  [[nodiscard]] bool isZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  [[nodiscard]] Time utc() const { return Time{unix_seconds, nanos, 0}; }

  // Instants compare by the moment they name, whatever their offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) {
      return c;
    }
    return a.nanos <=> b.nanos;
  }
};

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)", upper-case
// T and Z, one to nine fraction digits, each field range-checked.
std::optional<Time> parseRFC3339(std::string_view text);

enum class Fraction {
  Trimmed,  // up to nine digits, trailing zeros and a zero fraction left out
  None,     // whole seconds only
  Seven,    // exactly seven digits (round-trip form)
};
// The offset a formatted time is written in.
enum class TimeOffset {
  Own,  // the time's own offset ("Z" for zero)
  UTC,  // "Z"
};
std::string formatRFC3339(const Time& time, Fraction fraction = Fraction::Trimmed,
                          TimeOffset offset = TimeOffset::Own);

}  // namespace veraro
