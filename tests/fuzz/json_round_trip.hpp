#pragma once

// The property every strictly decoded record must have: what decoded
// encodes to a document that decodes to the same record again.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_support.hpp"

namespace veraro::fuzz {

// Decodes `text` into a T; when that succeeds, checks the round trip and
// returns true.
template <class T>
bool decodeAndRoundTrip(std::string_view text, std::size_t limit, T& decoded) {
  if (!json::decodeJSON(text, limit, decoded)) {
    return false;
  }
  // Members left out of the text are written back, so the encoding may be a
  // little longer than the text was.
  const std::string encoded = json::encodeJSON(decoded);
  T again{};
  require(json::decodeJSON(encoded, limit + 4096, again).has_value(),
          "a decoded record encodes to a document that decodes");
  require(json::encodeJSON(again) == encoded, "decoding an encoded record gives the same record");
  return true;
}

}  // namespace veraro::fuzz
