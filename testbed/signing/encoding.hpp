#pragma once

// Encodings the fixtures are written in. Kept apart from the product's own
// encoders on purpose: fixtures made with independent code catch faults that
// shared code would hide.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veraro::testbed {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard Base64 with "=" padding.
std::string base64(std::span<const std::uint8_t> data);
// Standard Base64 with padding; no white space or line breaks allowed.
std::optional<Bytes> unbase64(std::string_view text);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256Hex(std::span<const std::uint8_t> data);

// "YYYY-MM-DDTHH:MM:SSZ", whole seconds, UTC.
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace veraro::testbed
