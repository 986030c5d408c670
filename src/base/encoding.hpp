#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veraro {

using Bytes = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Standard Base64 with "=" padding.
std::string base64Encode(std::span<const std::uint8_t> data);

enum class LineBreaks { Refuse, Skip };
// Strict standard Base64: padding required, non-zero unused bits refused.
// With LineBreaks::Skip, CR and LF anywhere in the text are ignored.
std::optional<Bytes> base64Decode(std::string_view text, LineBreaks breaks = LineBreaks::Refuse);

// URL-safe Base64 without padding ("-" and "_"); decoding refuses padding and
// non-zero unused bits.
std::string base64UrlEncode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts either case; an odd length or a non-hex digit fails.
std::optional<Bytes> hexDecode(std::string_view text);
// True when `text` is exactly `bytes` * 2 lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t bytes);

}  // namespace veraro
