/*
 * Sends the requests of one sign-in to the issuer and carries its cookies between them. open
 * builds an HTTP transport over TLS that hands redirects back instead of following them. send
 * checks the scheme, attaches the jar's cookies for the URL's host and port, and makes the round
 * trip under the per-request limit. It then wipes the Cookie header and stores the cookies the
 * reply sets. Of a Set-Cookie header, only its name=value and its Max-Age attribute affect the
 * jar.
 */
#include "identity/issuer_http.hpp"

#include "base/ascii.hpp"

namespace veraro::identity {
namespace {

// Strips only spaces and tabs at both ends; other whitespace stays.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// A cookie's name=value, and whether its attributes end it now (Max-Age of
// zero or less, or an Expires date: the issuer's way of deleting one).
struct SetCookie {
  std::string name;
  std::string value;
  bool removes = false;
};

// Gives nothing when there is no '=' or the name before it is empty, as in "=x". "sid=; Max-Age=0;
// Path=/" yields name sid, an empty value and removes set; Max-Age=-1 also removes, and any other
// value keeps the cookie.
std::optional<SetCookie> parseSetCookie(std::string_view header) {
  const auto semicolon = header.find(';');
  const auto pair = trim(header.substr(0, semicolon));
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return std::nullopt;
  }
  SetCookie cookie{std::string(trim(pair.substr(0, equals))),
                   std::string(trim(pair.substr(equals + 1)))};
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
  while (!attributes.empty()) {
    const auto next = attributes.find(';');
    const auto attribute = trim(attributes.substr(0, next));
    attributes = next == std::string_view::npos ? std::string_view{} : attributes.substr(next + 1);
    const auto eq = attribute.find('=');
    const auto name = trim(attribute.substr(0, eq));
    const auto value =
        eq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(eq + 1));
    if (equalFold(name, "max-age") && (value.starts_with('-') || value == "0")) {
      cookie.removes = true;
    }
  }
  return cookie;
}

}  // namespace

Result<std::unique_ptr<IssuerHttp>> IssuerHttp::open(const IssuerClient* client,
                                                     std::shared_ptr<const Clock> clock) {
  // With no client, or no TLS configuration in it, a configuration is built from empty settings on
  // each open; its failure is wrapped as Code::IdentityLogin.
  std::shared_ptr<const net::TLSClientConfig> tls = client != nullptr ? client->tls : nullptr;
  if (!tls) {
    auto system = net::TLSClientConfig::create({});
    if (!system) {
      return fail(
          Error(Code::IdentityLogin, "TLS with the system trust store").wrap(system.error()));
    }
    tls = std::move(*system);
  }
  net::HttpTransportSettings settings;
  settings.tls = std::move(tls);
  if (client != nullptr) {
    settings.dial_address = client->dial_address;
  }
  settings.redirects = net::HttpTransportSettings::Redirects::Return;
  // The request limit bounds each whole request; the transport's own
  // time-outs only stay out of its way.
  settings.response_header_timeout = kRequestLimit;
  return std::unique_ptr<IssuerHttp>(
      new IssuerHttp(std::make_unique<net::HttpTransport>(std::move(settings)), std::move(clock)));
}

// Joins the host's cookies as name=value pairs separated by "; " in the map's name order: a jar
// {sid: x, a: 1} gives "a=1; sid=x". An unknown host gives an empty string, which send takes as no
// Cookie header.
std::string IssuerHttp::cookieHeader(const std::string& host) const {
  std::string header;
  auto jar = cookies_.find(host);
  if (jar == cookies_.end()) {
    return header;
  }
  for (const auto& [name, value] : jar->second) {
    if (!header.empty()) {
      header += "; ";
    }
    header += name + "=" + value.view();
  }
  return header;
}

// A later Set-Cookie with the same name replaces an earlier one, and a removing one erases the
// name; the host's jar is created even then. Headers that do not parse are skipped.
void IssuerHttp::keepCookies(const std::string& host, const net::HttpHeaders& headers) {
  for (const auto& header : headers) {
    if (!equalFold(header.name, "Set-Cookie")) {
      continue;
    }
    auto cookie = parseSetCookie(header.value);
    if (!cookie) {
      continue;
    }
    auto& jar = cookies_[host];
    if (cookie->removes) {
      jar.erase(cookie->name);
    } else {
      jar[cookie->name] = SecretString(std::move(cookie->value));
    }
  }
}

Result<net::HttpResponse> IssuerHttp::send(const Context& ctx, const std::string& method,
                                           const WebUrl& url, net::HttpHeaders headers,
                                           SecretString body, std::size_t body_limit) {
  // Checked before anything is counted or sent, so a non-https URL leaves requestsSent unchanged.
  if (url.parts.scheme != "https") {
    return fail(Code::IdentityLogin, "the issuer is reached over HTTPS only");
  }
  const std::string host = url.parts.hostPort();
  net::HttpRequest request;
  request.method = method;
  request.authority = host;
  request.target = url.target();
  request.headers = std::move(headers);
  std::string cookies = cookieHeader(host);
  if (!cookies.empty()) {
    request.headers.push_back({"Cookie", std::move(cookies)});
  }
  request.body = std::move(body);
  // Counted before the round trip, so failed requests count too.
  ++requests_;
  const Context limited = clock_->withTimeout(ctx, kRequestLimit);
  auto response = transport_->roundTrip(limited, request, body_limit);
  // The Cookie value is zeroed in the request once it has been sent, whatever the outcome.
  for (auto& header : request.headers) {
    if (equalFold(header.name, "Cookie")) {
      secureZero(header.value);
    }
  }
  if (!response) {
    return fail(Error(Code::IdentityLogin, method + " " + url.parts.path).wrap(response.error()));
  }
  // Cookies are kept from every response that arrives, whatever its status, redirects included.
  keepCookies(host, response->headers);
  return response;
}

}  // namespace veraro::identity
