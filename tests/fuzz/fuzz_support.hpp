#pragma once

// Helpers shared by the fuzz targets.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace veraro::fuzz {

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes the parameters of a run off the front of an input; past its end
// every parameter reads as zero.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) {
      return 0;
    }
    const std::uint8_t value = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return value;
  }
  std::uint16_t be16() {
    const auto high = byte();
    return static_cast<std::uint16_t>((high << 8U) | byte());
  }
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A property the target checks does not hold: stops the run so that libFuzzer
// keeps the input as a finding.
[[noreturn]] inline void violated(const char* property) {
  std::fprintf(stderr, "fuzz: property violated: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) {
    violated(property);
  }
}

}  // namespace veraro::fuzz
