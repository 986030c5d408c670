#pragma once

// ASCII-only character rules for protocol text (header and member names,
// hex digits): independent of the locale, unlike <cctype>.

#include <algorithm>
#include <string_view>

namespace veraro {

constexpr bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of one hexadecimal digit of either case; -1 for anything else.
constexpr int hexDigitValue(char c) {
  if (isAsciiDigit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Equal ignoring the case of ASCII letters.
constexpr bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace veraro
