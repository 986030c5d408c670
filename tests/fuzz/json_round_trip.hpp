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
// The strict reader against nlohmann's parser: a text one of them accepts
// the other reads to the same tree, unless strict decoding refuses it (a
// repeated name, nesting, the member bound, a number beyond a double, a
// byte-order mark, a zero byte after the value, which ends the text for
// nlohmann).
inline void readsAsTheLibrary(std::string_view text) {
  const auto ours = json::parseStrict(text, text.size());
  if (ours) {
    const auto theirs = json::Value::parse(text, nullptr, false);
    require(!theirs.is_discarded() && *ours == theirs,
            "the strict reader accepts what the library reads, to the same tree");
    return;
  }
  // Only whether the library accepts: its tree of one large object would
  // take time quadratic in the object's size.
  if (!json::Value::accept(text)) {
    return;
  }
  const std::string& why = ours.error().detail();
  const auto says = [&why](std::string_view reason) {
    return why.find(reason) != std::string::npos;
  };
  require(says("repeated member") || says("nested too deep") || says("members") ||
              says("number out of range") || says("byte-order mark") ||
              (says("data after the value") && text.find('\0') != std::string_view::npos),
          "the strict reader refuses what the library reads only by a strict rule");
}

template <class T>
bool decodeAndRoundTrip(std::string_view text, std::size_t limit, T& decoded) {
  readsAsTheLibrary(text);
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
