/*
 * Parses absolute URLs, resolves references against a base URL, and reads and writes form-encoded
 * name/value pairs. parseWebUrl is where every WebUrl here is checked. resolveReference edits a
 * copy of the base, turns it back into text and parses that again, so a resolved URL passes the
 * same checks as a parsed one. removeDotSegments normalises merged paths along the way. decodeForm
 * and encodeForm work as a pair, built on unescape and escapeInto.
 */
#include "identity/web_url.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace veraro::identity {
namespace {

std::unexpected<Error> urlError(std::string detail) {
  return fail(Code::IdentityLogin, "URL: " + std::move(detail));
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), asciiLower);
  return out;
}

bool isSchemeStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeChar(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of a reference, if it has one ("https:..."), in lower case.
std::optional<std::string> referenceScheme(std::string_view reference) {
  // A scheme needs a letter first, then only letters, digits, '+', '-' or '.' up to the first
  // colon. So "Mailto:x" gives "mailto", while "a/b:c" and "./x:y" give none and are then handled
  // as relative paths.
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isSchemeStart(reference[0])) {
    return std::nullopt;
  }
  const auto scheme = reference.substr(0, colon);
  if (!std::ranges::all_of(scheme, isSchemeChar)) {
    return std::nullopt;
  }
  return lowerAscii(scheme);
}

// Removes "." and ".." segments.
std::string removeDotSegments(std::string_view input) {
  // Segments are kept as views into `input`, and ".." pops the last kept segment or is dropped at
  // the root. For example, "/a/b/../c" keeps a and c and yields "/a/c", and "/a/b/.." yields "/a/"
  // because a final dot segment leaves a trailing slash.
  std::vector<std::string_view> out;
  const bool absolute = input.starts_with('/');
  if (absolute) {
    input.remove_prefix(1);
  }
  bool trailing_slash = false;
  while (true) {
    const auto slash = input.find('/');
    const auto segment = input.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!out.empty()) {
        out.pop_back();
      }
      trailing_slash = last;
    } else {
      // An empty segment, from "//" or a trailing "/", is kept, so "a//b" stays as it is and
      // "a/b/" keeps its slash.
      out.push_back(segment);
      trailing_slash = false;
    }
    if (last) {
      break;
    }
    input.remove_prefix(slash + 1);
  }
  std::string path = absolute ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) {
      path += '/';
    }
    path += out[i];
  }
  if (trailing_slash && !path.ends_with('/')) {
    path += '/';
  }
  return path;
}

// Decodes "+" to a space and %XX to its byte. A '%' without two hex digits after it makes the
// whole text fail instead of passing through: "a%2Fb+c" gives "a/b c", while "%4" and "%zz" give
// nullopt.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      const int high = hexDigitValue(text[i + 1]);
      const int low = hexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps letters, digits and "-._~", writes a space as "+" and every other byte as %XX in
// upper-case hex, so '/' becomes "%2F" and the byte 0xE9 becomes "%E9". Each input byte yields at
// most three output bytes.
void escapeInto(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

}  // namespace

std::string WebUrl::origin() const {
  return parts.scheme + "://" + parts.hostPort();
}

std::string WebUrl::target() const {
  // An empty path is sent as "/", so a URL without a path still gives a request target.
  std::string out = parts.path.empty() ? "/" : parts.path;
  if (parts.query) {
    out += '?';
    out += *parts.query;
  }
  return out;
}

std::string WebUrl::text() const {
  // The path is written exactly as stored, with no "/" added; resolveReference reparses this text
  // as its result.
  std::string out = parts.scheme + "://";
  if (parts.userinfo) {
    out += *parts.userinfo + "@";
  }
  out += parts.hostPort() + parts.path;
  if (parts.query) {
    out += "?" + *parts.query;
  }
  if (parts.fragment) {
    out += "#" + *parts.fragment;
  }
  return out;
}

bool WebUrl::sameOrigin(const WebUrl& other) const {
  return parts.scheme == other.parts.scheme && parts.hostPort() == other.parts.hostPort();
}

Result<WebUrl> parseWebUrl(std::string_view text) {
  auto split = splitUrl(text);
  if (!split) {
    return fail(Error(Code::IdentityLogin, "URL does not parse").wrap(split.error()));
  }
  // Only the scheme is lower-cased; the host keeps the case splitUrl returned, so sameOrigin
  // compares hostPort() text as it stands.
  WebUrl url{std::move(*split)};
  url.parts.scheme = lowerAscii(url.parts.scheme);
  if (url.parts.host.empty()) {
    return urlError("no host");
  }
  return url;
}

Result<WebUrl> resolveReference(const WebUrl& base, std::string_view reference) {
  // An empty reference names the base itself, without its fragment.
  if (reference.empty()) {
    WebUrl same = base;
    same.parts.fragment.reset();
    return same;
  }
  if (referenceScheme(reference)) {
    return parseWebUrl(reference);
  }
  if (reference.starts_with("//")) {
    return parseWebUrl(base.parts.scheme + ":" + std::string(reference));
  }
  // The reference's path, query and fragment; the authority stays the base's.
  std::string_view rest = reference;
  std::optional<std::string> fragment;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::optional<std::string> query;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // The result starts as the base with the reference's fragment, or none. An empty path keeps the
  // base's path and, unless the reference has a query, the base's query: from base "/a/b?q", "#f"
  // gives "/a/b?q#f" and "?x" gives "/a/b?x".
  WebUrl out = base;
  out.parts.fragment = fragment;
  if (rest.empty()) {
    if (query) {
      out.parts.query = query;
    }
  } else {
    out.parts.query = query;
    if (rest.starts_with('/')) {
      out.parts.path = removeDotSegments(rest);
    } else {
      // A relative path replaces the last segment of the base path: base "/a/b" with "c/../d"
      // merges to "/a/c/../d" and normalises to "/a/d". An empty base path counts as "/".
      const auto& base_path = base.parts.path;
      std::string merged = base_path.empty() ? "/" : base_path.substr(0, base_path.rfind('/') + 1);
      merged += rest;
      out.parts.path = removeDotSegments(merged);
    }
  }
  // The result must still be a URL this program accepts.
  return parseWebUrl(out.text());
}

std::optional<FormPairs> decodeForm(std::string_view text) {
  FormPairs pairs;
  // Pieces are split on "&" and empty ones are skipped, so "a=1&&b" gives ("a","1") and ("b","").
  // A name without "=" gets an empty value, and repeated names are all kept in order.
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto equals = piece.find('=');
    auto name = unescape(piece.substr(0, equals));
    auto value =
        unescape(equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

// Returns copies in the order the pairs hold them; a name that is not present gives an empty
// vector.
std::vector<std::string> formValues(const FormPairs& pairs, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs) {
    if (key == name) {
      values.push_back(value);
    }
  }
  return values;
}

std::string encodeForm(const FormPairs& pairs) {
  // Room for the longest encoding, so that a secret value is never left
  // behind in a buffer given up while growing.
  std::size_t most = 0;
  for (const auto& [name, value] : pairs) {
    // At most three bytes per input byte, plus one each for "=" and "&": ("a","b c") reserves 14
    // and yields "a=b+c".
    most += 3 * (name.size() + value.size()) + 2;
  }
  std::string out;
  out.reserve(most);
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    escapeInto(out, name);
    out += '=';
    escapeInto(out, value);
  }
  return out;
}

}  // namespace veraro::identity
