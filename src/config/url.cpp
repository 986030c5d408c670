/*
 * Splits absolute URLs into UrlParts and keeps each part as written. splitUrl rejects any byte
 * outside printable ASCII and takes the scheme up to the first colon. It then requires "//" and
 * peels the fragment, query and path off the remainder. splitAuthority splits what is left into
 * userinfo, host and port. isLoopbackLiteral tests a host that was split this way.
 */
#include "config/url.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "net/address.hpp"

namespace veraro {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isSchemeChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}
bool isHostChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::unexpected<Error> urlError(std::string detail) {
  return fail(Code::Config, "URL: " + std::move(detail));
}

// On failure parts may be partly filled; splitUrl then returns only the error.
Status splitAuthority(std::string_view authority, UrlParts& parts) {
  // Any "@" makes user information, so it can never hide in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    // The last "@" splits, so "a@b@host" gives userinfo "a@b" and host "host".
    parts.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return urlError("unterminated IPv6 literal");
    }
    // For "[::1]:8080", close is 4, the literal is "::1" and rest is ":8080".
    std::string_view literal = authority.substr(1, close - 1);
    if (!net::parseIPv6(literal)) {
      return urlError("bracketed host is not an IPv6 address");
    }
    parts.host = std::string(literal);
    parts.bracketed_host = true;
    rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      return urlError("text after the IPv6 literal");
    }
  } else {
    // An unbracketed host ends at the first colon, so "h:1:2" leaves port "1:2", which the digit
    // check refuses.
    auto colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (!std::ranges::all_of(host, isHostChar)) {
      return urlError("invalid character in host");
    }
    parts.host = std::string(host);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (rest.empty()) {
    return {};
  }
  std::string_view port = rest.substr(1);  // after ':'
  // At most five digits keep the sum below 100000, so it cannot overflow; "65536" passes here and
  // fails the range test.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, isDigit)) {
    return urlError("invalid port");
  }
  unsigned value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) {
    return urlError("port out of range");
  }
  // The digits are kept as written, so "08080" stays "08080" though its value is 8080.
  parts.port = std::string(port);
  return {};
}

}  // namespace

std::string UrlParts::hostPort() const {
  std::string out = bracketed_host ? "[" + host + "]" : host;
  if (port) {
    out += ':';
    out += *port;
  }
  return out;
}

Result<UrlParts> splitUrl(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    // Up to 0x20 covers control characters and space; 0x7f and above covers DEL and every
    // non-ASCII byte.
    if (byte <= 0x20 || byte >= 0x7f) {
      return urlError("control character, space or non-ASCII byte");
    }
  }
  UrlParts parts;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]) ||
      !std::ranges::all_of(text.substr(0, colon), isSchemeChar)) {
    return urlError("missing or invalid scheme");
  }
  parts.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return urlError("no authority");
  }
  rest.remove_prefix(2);

  // The fragment starts at the first "#", the query at the first "?" before it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    parts.path = std::string(rest.substr(slash));
  }
  if (auto status = splitAuthority(authority, parts); !status) {
    return std::unexpected(status.error());
  }
  return parts;
}

bool isLoopbackLiteral(std::string_view host) {
  if (auto v4 = net::parseIPv4(host)) {
    // Any address whose first octet is 127 counts.
    return (*v4)[0] == 127;
  }
  if (auto v6 = net::parseIPv6(host)) {
    constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    // Only the exact address ::1 matches.
    return *v6 == kLoopback;
  }
  return false;
}

}  // namespace veraro
