#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veraro {

// The parts of an absolute URL with an authority:
//   scheme://[userinfo@]host[:port][/path][?query][#fragment]
// Every part is kept as written (no unescaping). Optional parts distinguish
// "absent" from "present but empty" ("https://h?" has an empty query).
struct UrlParts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::string host;  // an IPv6 literal without its brackets
  bool bracketed_host = false;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // "host" or "[v6]", followed by ":port" when a port is present.
  [[nodiscard]] std::string hostPort() const;
};

// Splits `text` strictly. Refused (Code::Config): control characters, spaces
// or non-ASCII bytes anywhere; a scheme that is not ALPHA *(ALPHA / DIGIT /
// "+" / "-" / "."); no "//" after the scheme; a bracketed host that is not an
// IPv6 literal; other host characters than letters, digits, "-", ".", "_" and
// "~"; a port that is empty, not all digits or above 65535. An empty host is
// not refused here.
Result<UrlParts> splitUrl(std::string_view text);

// True when `host` (as in UrlParts::host) is an IP literal of a loopback
// address: 127.0.0.0/8 or ::1. IPv4-mapped IPv6 forms are not accepted.
bool isLoopbackLiteral(std::string_view host);

}  // namespace veraro
