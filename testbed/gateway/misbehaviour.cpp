/*
 * Turns a comma-separated list of fault words into a Misbehaviour value. parseMisbehaviour cuts
 * the text at commas, trims each piece and passes it to applyWord, which either sets one field or
 * refuses the whole text. Words apply in order, so a later word overwrites an earlier one for the
 * same field: "enroll-409,enroll-429" ends with status 429.
 */
#include "gateway/misbehaviour.hpp"

#include <charconv>

namespace veraro::testbed {
namespace {

// Strips only spaces, not tabs or line breaks, so " token-31 " is accepted but a tab-indented word
// is refused.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// A path must begin with '/' and hold no space, CR or LF.
bool isPath(std::string_view text) {
  return text.starts_with('/') && text.find_first_of(" \r\n") == std::string_view::npos;
}

Status applyWord(std::string_view word, Misbehaviour& out) {
  const auto refuse = [&] {
    return fail(Error::plain("misbehaviour: cannot use \"" + std::string(word) + "\""));
  };
  if (word == "expiry-961") {
    out.login_expiry_961s = true;
  } else if (word == "token-31") {
    out.short_token = true;
  } else if (word == "config-401") {
    out.config_unauthorized = true;
  } else if (word == "enroll-409") {
    out.enroll_status = 409;
  } else if (word == "enroll-429") {
    out.enroll_status = 429;
  } else if (word == "upgrade-case") {
    out.upgrade_wrong_case = true;
  } else if (word == "early-bytes") {
    out.bytes_after_upgrade = true;
  } else if (word == "keepalive-only") {
    out.keepalive_only = true;
  } else if (word == "ip-403") {
    out.ip_forbidden = true;
  } else if (word.starts_with("redirect=")) {
    const std::string_view path = word.substr(9);
    if (!isPath(path)) {
      return refuse();
    }
    out.redirect_path = path;
  } else if (word.starts_with("slow=")) {
    const std::string_view value = word.substr(5);
    // rfind takes the last colon, so the path may itself contain colons. For example,
    // "slow=/v1/usage:3000" gives the path "/v1/usage" and a delay of 3000 ms.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || !isPath(value.substr(0, colon))) {
      return refuse();
    }
    const std::string_view digits = value.substr(colon + 1);
    unsigned millis = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), millis);
    // Refuses an empty number, a value beyond the unsigned range, and trailing text such as
    // "3000ms".
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      return refuse();
    }
    out.slow_path = value.substr(0, colon);
    out.slow_delay = std::chrono::milliseconds(millis);
  } else {
    return refuse();
  }
  return {};
}

}  // namespace

Result<Misbehaviour> parseMisbehaviour(std::string_view text) {
  Misbehaviour out;
  while (!trim(text).empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view word = trim(text.substr(0, comma));
    // An empty piece between two commas reaches applyWord and is refused. A trailing comma leaves
    // only blanks behind, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (auto applied = applyWord(word, out); !applied) {
      return fail(applied.error());
    }
  }
  return out;
}

}  // namespace veraro::testbed
