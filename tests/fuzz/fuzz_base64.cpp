// The Base64 and hexadecimal decoders. Each is strict, so what decodes must
// be exactly the encoding of what it decoded to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});

  if (auto bytes = base64Decode(text)) {
    fuzz::require(base64Encode(*bytes) == text, "Base64 decodes only its own encodings");
  }
  // The encoder writes no line breaks, so the comparison is made against the input with CR and LF
  // removed: "QUJD\r\n", if accepted, must encode back to "QUJD".
  if (auto bytes = base64Decode(text, LineBreaks::Skip)) {
    std::string unbroken(text);
    std::erase_if(unbroken, [](char c) { return c == '\r' || c == '\n'; });
    fuzz::require(base64Encode(*bytes) == unbroken,
                  "Base64 with line breaks decodes only its own encodings");
  }
  if (auto bytes = base64UrlDecode(text)) {
    fuzz::require(base64UrlEncode(*bytes) == text,
                  "URL-safe Base64 decodes only its own encodings");
  }
  // The decoder takes upper-case digits but the encoder writes lower case, so A to F are folded
  // first: "0A" must encode back as "0a".
  if (auto bytes = hexDecode(text)) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    fuzz::require(hexEncode(*bytes) == lower, "hexadecimal decodes only its own encodings");
    // isLowerHex holds exactly when folding changed nothing, meaning the text had no upper-case
    // digit.
    fuzz::require(isLowerHex(text, bytes->size()) == (lower == text),
                  "lower-case hexadecimal is recognised");
  } else {
    // Text that fails to decode must not count as lower-case hex of half its length, rounded down.
    fuzz::require(!isLowerHex(text, text.size() / 2), "what does not decode is not hexadecimal");
  }
  return 0;
}
