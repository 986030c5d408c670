#pragma once

// The HTTP client of one sign-in: HTTPS to the issuer over kept-alive
// connections, a cookie jar of its own, a limit on each request, redirects
// handed back rather than followed. It counts the requests it sends.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"
#include "identity/web_url.hpp"
#include "net/http.hpp"

namespace veraro::identity {

inline constexpr std::chrono::seconds kRequestLimit{15};

class IssuerHttp {
 public:
  // Code::IdentityLogin when the TLS configuration cannot be made.
  static Result<std::unique_ptr<IssuerHttp>> open(const IssuerClient* client,
                                                  std::shared_ptr<const Clock> clock);

  // Sends one request to an https URL within the request limit and reads
  // at most `body_limit` body bytes (more: response.body_over_limit). Cookies
  // of the jar for the URL's host go with it; those the reply sets are kept.
  // A transport failure is Code::IdentityLogin.
  Result<net::HttpResponse> send(const Context& ctx, const std::string& method, const WebUrl& url,
                                 net::HttpHeaders headers, SecretString body,
                                 std::size_t body_limit);

  [[nodiscard]] unsigned requestsSent() const { return requests_; }
  [[nodiscard]] const Clock& clock() const { return *clock_; }

 private:
  IssuerHttp(std::unique_ptr<net::HttpTransport> transport, std::shared_ptr<const Clock> clock)
      : transport_(std::move(transport)), clock_(std::move(clock)) {}

  std::string cookieHeader(const std::string& host) const;
  void keepCookies(const std::string& host, const net::HttpHeaders& headers);

  std::unique_ptr<net::HttpTransport> transport_;
  std::shared_ptr<const Clock> clock_;
  // host -> cookie name -> value (host-only cookies; no public-suffix list)
  std::map<std::string, std::map<std::string, SecretString>> cookies_;
  unsigned requests_ = 0;
};

}  // namespace veraro::identity
