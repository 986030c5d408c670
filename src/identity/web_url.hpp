#pragma once

// URLs as the sign-in walk meets them: parsed strictly, resolved against the
// page they came from, their query read as name/value pairs, and forms
// encoded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/url.hpp"

namespace veraro::identity {

// A parsed absolute URL; the scheme is kept in lower case.
struct WebUrl {
  UrlParts parts;

  // scheme + "://" + host[:port]
  [[nodiscard]] std::string origin() const;
  // path (or "/") and "?query": what goes on the request line.
  [[nodiscard]] std::string target() const;
  [[nodiscard]] std::string text() const;
  // The scheme and host[:port] of both are the same.
  [[nodiscard]] bool sameOrigin(const WebUrl& other) const;
};

// Parses an absolute URL with an authority (Code::IdentityLogin otherwise).
Result<WebUrl> parseWebUrl(std::string_view text);

// Resolves a reference (as in a Location header) against `base`, by the
// rules for relative references; fails on one that does not parse.
Result<WebUrl> resolveReference(const WebUrl& base, std::string_view reference);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The name/value pairs of a query or form body, "+" and %XX decoded; nullopt
// for a malformed escape.
std::optional<FormPairs> decodeForm(std::string_view text);
// The values of every pair named `name`.
std::vector<std::string> formValues(const FormPairs& pairs, std::string_view name);
// application/x-www-form-urlencoded.
std::string encodeForm(const FormPairs& pairs);

}  // namespace veraro::identity
