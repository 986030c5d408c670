// The walk over the issuer's own pages: from the authorization URL through
// the login form and, when the issuer asks, the verification-code form, to
// the redirect that carries the authorization response to the loopback
// server.

#include "identity/flow.hpp"
#include "identity/form_token.hpp"
#include "identity/loopback.hpp"
#include "identity/oidc.hpp"
#include "net/http_wire.hpp"

namespace veraro::identity {
namespace {

// The only issuer paths the walk requests, apart from the authorization URL's own path and "/".
constexpr std::string_view kLoginPath = "/login";
constexpr std::string_view kChallengePath = "/security/challenge";
constexpr std::string_view kInitialPasswordPath = "/account/initial-password";

std::unexpected<Error> failure(Code code, std::string detail) {
  return fail(code, std::move(detail));
}

std::string pathOf(const WebUrl& url) {
  return url.parts.path.empty() ? "/" : url.parts.path;
}

// A missing query decodes as empty. A query that does not decode gives no values, the same as a
// missing name.
std::vector<std::string> queryValues(const WebUrl& url, std::string_view name) {
  auto pairs = decodeForm(url.parts.query.value_or(""));
  return pairs ? formValues(*pairs, name) : std::vector<std::string>{};
}

bool hasNonEmpty(const std::vector<std::string>& values) {
  return std::ranges::any_of(values, [](const std::string& value) { return !value.empty(); });
}

// GETs the redirect URI on the loopback server with a client of its own:
// plain HTTP, no proxy, no redirects.
Status deliver(const Context& ctx, const Clock& clock, const WebUrl& url) {
  // One timeout covers the dial, the write and reading the reply head.
  const Context limited = clock.withTimeout(ctx, kRequestLimit);
  const std::string address = url.parts.hostPort();
  auto stream = net::dialTCP(limited, address);
  if (!stream) {
    return fail(Error(Code::IdentityLogin, "reach the loopback server").wrap(stream.error()));
  }
  net::HttpRequest request;
  request.method = "GET";
  request.authority = address;
  request.target = url.target();
  auto wire = net::serializeRequest(request);
  if (!wire) {
    (*stream)->close();
    return fail(Error(Code::IdentityLogin, "the redirect URI").wrap(wire.error()));
  }
  if (auto sent = (*stream)->write(limited, wire->bytes); !sent) {
    (*stream)->close();
    return fail(
        Error(Code::IdentityLogin, "deliver the authorization response").wrap(sent.error()));
  }
  // Only the reply head is read, so only its status is used. Anything but 200, such as 400 or 409
  // from the loopback server, is an error.
  net::ReplyReader reader(kCallbackHeaderLimit, 4096, net::ReplyReader::Body::Read);
  net::HeadOutcome outcome;
  auto head = reader.readHead(limited, **stream, kRequestLimit, outcome);
  (*stream)->close();
  if (!head) {
    return fail(Error(Code::IdentityLogin, "the loopback server's answer").wrap(head.error()));
  }
  if (const unsigned status = reader.head().status; status != 200) {
    return failure(Code::IdentityLogin, "the loopback server answered " + std::to_string(status));
  }
  return {};
}

// The step that leaves the issuer: it must be the redirect URI with the
// authorization response for this request.
Status leaveIssuer(const Context& ctx, const Clock& clock, const WebUrl& url,
                   const std::string& method, const WebUrl& redirect_uri,
                   const std::string& expected_state) {
  // The leaving step must be a GET to the same scheme, host, port and path as the redirect URI,
  // with no user information or fragment. A redirect to any other site ends the walk here.
  if (method != "GET" || url.parts.scheme != redirect_uri.parts.scheme ||
      url.parts.hostPort() != redirect_uri.parts.hostPort() ||
      pathOf(url) != pathOf(redirect_uri) || url.parts.userinfo || url.parts.fragment) {
    return failure(Code::IdentityLogin, "the issuer sent the walk to another site");
  }
  auto errors = queryValues(url, "error");
  auto states = queryValues(url, "state");
  auto codes = queryValues(url, "code");
  // Uses the same rules as the loopback server: no non-empty "error", exactly one state equal to
  // the expected one, and exactly one code. A refusal ends here as Code::Denied and is never
  // delivered.
  const bool refused = hasNonEmpty(errors) || states.size() != 1 ||
                       states.front() != expected_state || codes.size() != 1;
  // The code copies are zeroed before either return. The URL still carries the code to deliver.
  for (auto& value : codes) {
    secureZero(value);
  }
  if (refused) {
    return failure(Code::Denied, "the issuer refused the authorization");
  }
  return deliver(ctx, clock, url);
}

}  // namespace

Status passwordAuthorization(const Context& ctx, IssuerHttp& http, const WebUrl& issuer_origin,
                             const std::string& authorization_url, std::string_view account,
                             const SecretString& password, const SecretString& code) {
  auto start = parseWebUrl(authorization_url);
  // The authorization URL must share the issuer's origin and carry no user information.
  if (!start || !start->sameOrigin(issuer_origin) || start->parts.userinfo) {
    return failure(Code::IdentityLogin, "the authorization URL is not on the issuer");
  }
  const auto redirects = queryValues(*start, "redirect_uri");
  const auto states = queryValues(*start, "state");
  if (redirects.size() != 1 || states.size() != 1) {
    return failure(Code::IdentityLogin, "the authorization URL lacks its redirect URI or state");
  }
  auto redirect_uri = parseWebUrl(redirects.front());
  if (!redirect_uri || redirect_uri->parts.scheme != "http" ||
      redirect_uri->parts.host != "127.0.0.1" || !redirect_uri->parts.port ||
      redirect_uri->parts.path != kCallbackPath || redirect_uri->parts.userinfo ||
      redirect_uri->parts.query || redirect_uri->parts.fragment) {
    return failure(Code::IdentityLogin, "the redirect URI is not the loopback callback");
  }
  // These state and redirect URI values are what leaveIssuer later checks the leaving redirect
  // against.
  const std::string& expected_state = states.front();
  const std::string issuer_origin_text = issuer_origin.origin();
  const std::string authorization_path = pathOf(*start);

  WebUrl url = *start;
  std::string method = "GET";
  SecretString form;
  bool login_posted = false;
  bool code_posted = false;
  for (unsigned step = 0;; ++step) {
    // The check comes before the request, so at most kMaxPageRequests requests are sent. The step
    // numbered kMaxPageRequests fails instead.
    if (step == kMaxPageRequests) {
      return failure(Code::IdentityLogin, "the sign-in pages did not end within " +
                                              std::to_string(kMaxPageRequests) + " requests");
    }
    // Any step off the issuer's origin is treated as the final redirect and checked by
    // leaveIssuer.
    if (!url.sameOrigin(issuer_origin)) {
      return leaveIssuer(ctx, http.clock(), url, method, *redirect_uri, expected_state);
    }
    if (url.parts.userinfo || url.parts.fragment) {
      return failure(Code::IdentityLogin, "an issuer URL with user information or a fragment");
    }
    const std::string path = pathOf(url);
    if (path == kInitialPasswordPath) {
      return failure(Code::InitialPassword, "the account must set its initial password");
    }
    // A page outside this set stops the walk before any request is sent to it.
    if (path != authorization_path && path != kLoginPath && path != kChallengePath && path != "/") {
      return failure(Code::IdentityLogin, "an unexpected issuer page: " + path);
    }

    net::HttpHeaders headers{{"Accept", "text/html"}};
    // Only the login and challenge POSTs send a body, so only they get the form type and the
    // issuer's Origin.
    if (method == "POST") {
      headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      headers.push_back({"Origin", issuer_origin_text});
    }
    auto response =
        http.send(ctx, method, url, std::move(headers), std::move(form), kMaxIssuerDocumentBytes);
    // The form has been moved into send. Resetting it leaves later GETs with an empty body.
    form = SecretString();
    if (!response) {
      return fail(response.error());
    }
    if (response->body_over_limit) {
      return failure(Code::IdentityLogin,
                     "an issuer page over " + std::to_string(kMaxIssuerDocumentBytes) + " bytes");
    }
    const unsigned status = response->status;
    // Each followed redirect becomes a GET, resolved against the current URL. Other codes such as
    // 307 and 308 are not followed; they fall through to the final error.
    if (status == 301 || status == 302 || status == 303) {
      const std::string* location = net::findHeader(response->headers, "Location");
      if (location == nullptr) {
        return failure(Code::IdentityLogin, "a redirect without a location");
      }
      auto next = resolveReference(url, *location);
      if (!next) {
        return failure(Code::IdentityLogin, "a redirect to a location that does not parse");
      }
      url = std::move(*next);
      method = "GET";
      continue;
    }
    if (status == 200 && path == kLoginPath) {
      // A login page after the form was posted, or one whose URL carries "error", is taken as the
      // issuer refusing the credentials.
      if (login_posted || !queryValues(url, "error").empty()) {
        return failure(Code::IdentityPassword, "the issuer refused the account or password");
      }
      auto token = loginFormToken(response->body.view(), kLoginPath);
      if (!token) {
        return fail(token.error());
      }
      // loginFormToken reads the form token from the page. The password copy in fields is zeroed
      // once encoded, and the encoded form lives only in the SecretString.
      FormPairs fields{{"_csrf", std::move(*token)},
                       {"username", std::string(account)},
                       {"password", password.view()}};
      form = SecretString(encodeForm(fields));
      secureZero(fields[2].second);
      // The POST always goes to /login on the issuer origin with no query, whatever the page held.
      url = issuer_origin;
      url.parts.path = std::string(kLoginPath);
      url.parts.query.reset();
      method = "POST";
      login_posted = true;
      continue;
    }
    if (status == 200 && path == kChallengePath) {
      // A challenge page with no code to give, or a second one after the code was posted, ends as
      // Code::IdentityMFA.
      if (code.empty() || code_posted) {
        return failure(Code::IdentityMFA, "the issuer asks for a verification code");
      }
      auto token = loginFormToken(response->body.view(), kChallengePath);
      if (!token) {
        return fail(token.error());
      }
      // The code copy in fields[1] is zeroed once encoded, as with the password.
      FormPairs fields{{"_csrf", std::move(*token)}, {"code", code.view()}};
      form = SecretString(encodeForm(fields));
      secureZero(fields[1].second);
      url = issuer_origin;
      url.parts.path = std::string(kChallengePath);
      url.parts.query.reset();
      method = "POST";
      code_posted = true;
      continue;
    }
    if (status == 200) {
      return failure(Code::IdentityLogin, "an unexpected page at " + path);
    }
    // 401 or 403 at the challenge after the code was posted means the code was refused. Before the
    // code was posted, 403 falls to the general refusal below.
    if (path == kChallengePath && code_posted && (status == 401 || status == 403)) {
      return failure(Code::IdentityMFA, "the issuer refused the verification code");
    }
    if (status == 403) {
      return failure(Code::Denied, "the issuer refused the sign-in");
    }
    // Any other status, including unfollowed 3xx codes, is reported with its number and the path
    // that gave it.
    return failure(Code::IdentityPassword,
                   "the issuer answered " + std::to_string(status) + " at " + path);
  }
}

}  // namespace veraro::identity
