/*
 * Runs a test OpenID Connect provider that does the authorization-code flow with PKCE. HttpServer
 * passes each request through a weak pointer to Core::handle. handle reads the path, the query and
 * the session cookie, takes the mutex, copies the live faults and dispatches on path and method. A
 * sign-in runs /authorize, where a missing or not-yet-signed-in session gets a new session and
 * cookie and goes to /login, then POST /login, an optional verification code, and back to
 * /authorize. That second /authorize turns the session into a one-time code. POST /token trades
 * the code and its PKCE verifier for signed tokens, and sessions, grants and faults are all
 * guarded by one mutex.
 */
#include "identity/issuer.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "http/server.hpp"
#include "identity/web_url.hpp"

namespace veraro::testbed {
namespace {

using Json = nlohmann::json;
using identity::decodeForm;
using identity::encodeForm;
using identity::FormPairs;
using identity::formValues;

// The only client_id that /authorize and /token accept.
constexpr std::string_view kClientId = "vpn-desktop";
constexpr std::string_view kSessionCookie = "testbed_session";

// 32 random bytes in base64url. Used for session ids, form tokens, authorization codes, the jti
// claim and the deliberately wrong nonce and at_hash values.
std::string randomToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (!randomBytes(bytes)) {
    std::abort();  // a test peer without randomness cannot go on
  }
  return base64UrlEncode(bytes);
}

// Compares equal-length inputs with CRYPTO_memcmp so the time taken does not depend on where they
// differ. Different lengths return false at once.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The PKCE S256 transform: base64url of the SHA-256 of the text. The token endpoint applies it to
// code_verifier and compares the result with the stored code_challenge.
std::string s256(std::string_view text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64UrlEncode(digest);
}

// The OpenID at_hash: base64url of the left half of the SHA-256 digest, so 16 of the 32 bytes.
std::string atHash(std::string_view access_token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(),
         digest.data());
  return base64UrlEncode(std::span(digest).first(digest.size() / 2));
}

// Returns the value only when the name appears exactly once. A missing or repeated parameter gives
// an empty string, which then fails every check that needs a particular or non-empty value.
std::string single(const FormPairs& pairs, std::string_view name) {
  auto values = formValues(pairs, name);
  return values.size() == 1 ? values.front() : std::string();
}

HttpServerReply textReply(unsigned status, std::string body) {
  HttpServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  reply.body = std::move(body);
  return reply;
}

// Always status 200, from the reply's default. Callers that refuse something use textReply or
// redirect instead.
HttpServerReply htmlReply(std::string body) {
  HttpServerReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  reply.body = std::move(body);
  return reply;
}

HttpServerReply jsonBody(unsigned status, const Json& body) {
  HttpServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  reply.body = body.dump();
  return reply;
}

// A 302 with an empty body. A relative location such as "/login" is resolved by the client against
// the issuer.
HttpServerReply redirect(std::string location) {
  HttpServerReply reply;
  reply.status = 302;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// Used for the form token, which is placed inside a double-quoted attribute value.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Builds a sign-in page. Title, action, fields and note go in as given; only the token is escaped.
// With two_form_tokens the hidden _csrf input appears twice. With big_page a 140,000-character
// comment pushes the page past 131,072 bytes.
std::string formPage(std::string_view title, std::string_view action, std::string_view token,
                     std::string_view fields, const IssuerFaults& faults, std::string_view note) {
  std::string hidden = "<input type=\"hidden\" name=\"_csrf\" value=\"" + escapeHtml(token) + "\">";
  if (faults.two_form_tokens) {
    hidden += hidden;
  }
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     std::string(title) + "</title></head><body><h1>" + std::string(title) +
                     "</h1>";
  if (!note.empty()) {
    page += "<p class=\"error\">" + std::string(note) + "</p>";
  }
  page += "<form action=\"" + std::string(action) + "\" method=\"post\">" + hidden +
          std::string(fields) + "<button type=\"submit\">Continue</button></form>";
  if (faults.big_page) {
    page += "<!-- " + std::string(140000, 'x') + " -->";
  }
  return page + "</body></html>";
}

// One sign-in at the issuer, tied to the session cookie.
struct Session {
  // Checked against the _csrf field of every form post in this session.
  std::string form_token;
  std::string authorization_query;  // the pending authorization request
  std::string pending_email;        // password accepted, code outstanding
  std::string email;                // signed in
};

// What an authorization code stands for, keyed by the code in Core::grants. /token checks
// redirect_uri and challenge against it, and copies nonce into the ID token.
struct Grant {
  std::string email;
  std::string redirect_uri;
  std::string challenge;
  std::string nonce;
};

}  // namespace

// The state shared by the server's handler calls and the IdentityIssuer object. requests is atomic
// because handle counts a request before it takes mu.
struct IdentityIssuer::Core {
  IssuerOptions options;
  std::optional<IssuerKey> key;
  std::string public_key_pem;
  std::string issuer;  // https://127.0.0.1:<port>
  std::string localhost_origin;
  std::unique_ptr<HttpServer> server;
  std::atomic<unsigned> requests{0};

  std::mutex mu;  // guards the members below
  IssuerFaults live_faults;
  std::map<std::string, Session> sessions;
  std::map<std::string, Grant> grants;

  // Called for every request. mu is held from dispatch until the reply is returned.
  HttpServerReply handle(const HttpServerRequest& request);

 private:
  HttpServerReply discovery(const IssuerFaults& faults) const;
  HttpServerReply authorize(const std::string& query, const std::string* session_id,
                            const IssuerFaults& faults);
  HttpServerReply loginPage(const std::string* session_id, const IssuerFaults& faults);
  HttpServerReply loginPost(const HttpServerRequest& request, const std::string* session_id,
                            const IssuerFaults& faults);
  HttpServerReply challengePage(const std::string* session_id, const IssuerFaults& faults);
  HttpServerReply challengePost(const HttpServerRequest& request, const std::string* session_id,
                                const IssuerFaults& faults);
  HttpServerReply token(const HttpServerRequest& request, const IssuerFaults& faults);

  // Null when there is no cookie or the id is unknown. The pointer refers into sessions, so it is
  // only valid while mu is held and the entry has not been erased.
  Session* session(const std::string* id) {
    if (id == nullptr) {
      return nullptr;
    }
    auto found = sessions.find(*id);
    return found == sessions.end() ? nullptr : &found->second;
  }
  const IssuerAccount* account(const std::string& email) const {
    auto found = options.accounts.accounts.find(email);
    return found == options.accounts.accounts.end() ? nullptr : &found->second;
  }
  // A form post must come from the issuer's own page.
  bool postIsOurs(const HttpServerRequest& request, const Session& session,
                  const FormPairs& form) const {
    const std::string* origin = request.header("Origin");
    return origin != nullptr && *origin == issuer &&
           sameSecret(single(form, "_csrf"), session.form_token);
  }
  // Replays the original authorization query. Once the session has an email, that second
  // /authorize issues the code instead of starting a new sign-in.
  std::string continueAuthorization(const Session& session) const {
    return "/authorize?" + session.authorization_query;
  }
};

// Decodes with a 1 MiB limit, then refuses the whole file at the first account whose key lacks "@"
// or whose password is empty.
Result<IssuerAccountsFile> parseIssuerAccounts(std::string_view text) {
  IssuerAccountsFile file;
  if (auto decoded = json::decodeJSON(text, 1 << 20, file); !decoded) {
    return fail(decoded.error());
  }
  for (const auto& [email, account] : file.accounts) {
    if (email.find('@') == std::string::npos || account.password.empty()) {
      return fail(Code::Config, "an issuer account needs an e-mail address and a password");
    }
  }
  return file;
}

Result<IssuerAccountsFile> loadIssuerAccounts(const std::filesystem::path& path) {
  auto text = readFileLimited(path, 1 << 20);
  if (!text) {
    return fail(text.error());
  }
  return parseIssuerAccounts(*text);
}

std::string subjectOf(std::string_view email, const IssuerAccount& account) {
  return account.subject.empty() ? std::string(email.substr(0, email.find('@'))) : account.subject;
}

// Empty words, as in "hs256,,big-page" or a trailing comma, are skipped. A word repeated later
// simply sets the same field again.
Result<IssuerFaults> parseIssuerFaults(std::string_view list) {
  IssuerFaults faults;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto word = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (word == "foreign-redirect") {
      faults.foreign_redirect = true;
    } else if (word == "callback-error") {
      faults.callback_error = true;
    } else if (word == "wrong-nonce") {
      faults.wrong_nonce = true;
    } else if (word == "unverified-email") {
      faults.unverified_email = true;
    } else if (word == "hs256") {
      faults.hs256_token = true;
    } else if (word == "wrong-at-hash") {
      faults.wrong_at_hash = true;
    } else if (word == "two-form-tokens") {
      faults.two_form_tokens = true;
    } else if (word == "token-elsewhere") {
      faults.token_elsewhere = true;
    } else if (word == "big-page") {
      faults.big_page = true;
    } else if (word == "redirect-loop") {
      faults.redirect_loop = true;
    } else if (word.starts_with("slow-login=")) {
      // "slow-login=" with no digits leaves the value at 0. The 3,600,000 bound stops the
      // multiplication long before a long could overflow.
      const auto digits = word.substr(std::string_view("slow-login=").size());
      long value = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9' || value > 3'600'000) {
          return fail(Code::Config, "slow-login takes milliseconds");
        }
        value = value * 10 + (c - '0');
      }
      faults.slow_login = std::chrono::milliseconds(value);
    } else if (!word.empty()) {
      return fail(Code::Config, "unknown issuer fault '" + std::string(word) + "'");
    }
  }
  return faults;
}

HttpServerReply IdentityIssuer::Core::handle(const HttpServerRequest& request) {
  // Counted before the lock and before dispatch, so refused and unknown requests count as well.
  ++requests;
  const auto question = request.target.find('?');
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? std::string() : request.target.substr(question + 1);
  std::optional<std::string> session_id;
  // Splits the Cookie header on ';' and strips leading spaces from each piece. If testbed_session
  // appears more than once, the last one wins.
  if (const std::string* cookies = request.header("Cookie")) {
    std::string_view rest = *cookies;
    while (!rest.empty()) {
      const auto semicolon = rest.find(';');
      auto piece = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
      while (piece.starts_with(' ')) {
        piece.remove_prefix(1);
      }
      if (piece.starts_with(std::string(kSessionCookie) + "=")) {
        session_id = std::string(piece.substr(kSessionCookie.size() + 1));
      }
    }
  }
  const std::string* sid = session_id ? &*session_id : nullptr;

  std::unique_lock lock(mu);
  // A copy of the faults, so the whole request sees one set even if setFaults runs while it is
  // handled.
  const IssuerFaults current = live_faults;
  if (path == "/.well-known/openid-configuration" && request.method == "GET") {
    return discovery(current);
  }
  if (path == "/jwks" && request.method == "GET") {
    auto keys = key->jwks();
    return keys ? jsonBody(200, Json::parse(*keys)) : textReply(500, "no keys");
  }
  if (path == "/authorize" && request.method == "GET") {
    return authorize(query, sid, current);
  }
  if (path == "/login" && request.method == "GET") {
    if (current.redirect_loop) {
      // The counter makes each hop a new URL, for example "/login?again=7" and then
      // "/login?again=8", so a client cannot spot the loop by an unchanged location.
      return redirect("/login?again=" + std::to_string(requests.load()));
    }
    auto reply = loginPage(sid, current);
    // The server applies the delay after handle has returned, so mu is not held while the reply
    // waits.
    reply.delay = current.slow_login;
    return reply;
  }
  if (path == "/login" && request.method == "POST") {
    return loginPost(request, sid, current);
  }
  if (path == "/security/challenge" && request.method == "GET") {
    return challengePage(sid, current);
  }
  if (path == "/security/challenge" && request.method == "POST") {
    return challengePost(request, sid, current);
  }
  if (path == "/account/initial-password" && request.method == "GET") {
    return htmlReply(
        "<!DOCTYPE html><html><body><p>Set your initial password first.</p></body></html>");
  }
  if (path == "/token" && request.method == "POST") {
    return token(request, current);
  }
  return textReply(404, "not found");
}

HttpServerReply IdentityIssuer::Core::discovery(const IssuerFaults& faults) const {
  return jsonBody(
      200, Json{{"issuer", issuer},
                {"authorization_endpoint", issuer + "/authorize"},
                {"token_endpoint", (faults.token_elsewhere ? localhost_origin : issuer) + "/token"},
                {"jwks_uri", issuer + "/jwks"},
                {"response_types_supported", Json::array({"code"})},
                {"subject_types_supported", Json::array({"public"})},
                {"id_token_signing_alg_values_supported", Json::array({"RS256"})},
                {"code_challenge_methods_supported", Json::array({"S256"})},
                {"scopes_supported", Json::array({"openid", "profile", "email", "vpn-client"})}});
}

HttpServerReply IdentityIssuer::Core::authorize(const std::string& query,
                                                const std::string* session_id,
                                                const IssuerFaults& faults) {
  auto params = decodeForm(query);
  if (!params) {
    return textReply(400, "malformed query");
  }
  const std::string redirect_uri = single(*params, "redirect_uri");
  const std::string state = single(*params, "state");
  // The scope is padded with spaces so " openid " only matches a whole word. "profile openid"
  // becomes " profile openid " and passes, while "openidx" does not.
  const std::string scope = " " + single(*params, "scope") + " ";
  auto callback = identity::parseWebUrl(redirect_uri);
  // Refuses everything except a code request from kClientId with an http callback on 127.0.0.1.
  // The request also needs an S256 challenge and a non-empty state and nonce.
  if (single(*params, "response_type") != "code" || single(*params, "client_id") != kClientId ||
      !callback || callback->parts.scheme != "http" || callback->parts.host != "127.0.0.1" ||
      single(*params, "code_challenge_method") != "S256" ||
      single(*params, "code_challenge").empty() || state.empty() ||
      single(*params, "nonce").empty() || scope.find(" openid ") == std::string::npos) {
    return textReply(400, "invalid authorization request");
  }
  Session* current = session(session_id);
  // A cookie for a session that has not finished signing in also starts over here. The stored
  // query is what continueAuthorization replays later.
  if (current == nullptr || current->email.empty()) {
    // Start a sign-in: a new session with its form token.
    const std::string id = randomToken();
    sessions[id] = Session{randomToken(), query, {}, {}};
    auto reply = redirect("/login");
    reply.headers.push_back(
        {"Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; Secure; HttpOnly"});
    return reply;
  }
  const std::string code = randomToken();
  grants[code] = Grant{current->email, redirect_uri, single(*params, "code_challenge"),
                       single(*params, "nonce")};
  // The session is gone once its code is issued, so a later /authorize with the same cookie starts
  // a fresh sign-in.
  sessions.erase(*session_id);
  const std::string response = encodeForm({{"code", code}, {"state", state}});
  // Both fault replies come after the grant is recorded, so the code stays redeemable at /token
  // even though the callback never receives it.
  if (faults.callback_error) {
    return redirect(redirect_uri + "?" +
                    encodeForm({{"error", "access_denied"}, {"state", state}}));
  }
  if (faults.foreign_redirect) {
    return redirect("https://elsewhere.invalid/kiv/callback?" + response);
  }
  return redirect(redirect_uri + "?" + response);
}

HttpServerReply IdentityIssuer::Core::loginPage(const std::string* session_id,
                                                const IssuerFaults& faults) {
  Session* current = session(session_id);
  // Sessions are only created by /authorize, so going to /login directly gets a 400.
  if (current == nullptr) {
    return textReply(400, "no sign-in in progress");
  }
  return htmlReply(formPage("Sign in", "/login", current->form_token,
                            "<input type=\"email\" name=\"username\">"
                            "<input type=\"password\" name=\"password\">",
                            faults, ""));
}

HttpServerReply IdentityIssuer::Core::loginPost(const HttpServerRequest& request,
                                                const std::string* session_id,
                                                const IssuerFaults& faults) {
  Session* current = session(session_id);
  auto form = decodeForm(request.body);
  if (current == nullptr || !form) {
    return textReply(400, "no sign-in in progress");
  }
  // The form-token and Origin check comes before credentials are looked at, so a forged post
  // learns nothing about the account.
  if (!postIsOurs(request, *current, *form)) {
    return textReply(403, "forged form");
  }
  const std::string email = single(*form, "username");
  const IssuerAccount* found = account(email);
  // A wrong password or an unknown account re-renders the form with status 200 and the same form
  // token, so the user can try again.
  if (found == nullptr || !sameSecret(single(*form, "password"), found->password)) {
    return htmlReply(formPage("Sign in", "/login", current->form_token,
                              "<input type=\"email\" name=\"username\">"
                              "<input type=\"password\" name=\"password\">",
                              faults, "Wrong e-mail address or password."));
  }
  // The account flags are only checked after the password matched. Their order decides which one
  // wins: denied, then initial password, then verification code.
  if (found->denied) {
    return textReply(403, "this account may not sign in");
  }
  if (found->initial_password_required) {
    return redirect("/account/initial-password");
  }
  if (!found->verification_code.empty()) {
    // Only pending_email is set; email stays empty, so /authorize will not issue a code until the
    // challenge succeeds.
    current->pending_email = email;
    return redirect("/security/challenge");
  }
  current->email = email;
  return redirect(continueAuthorization(*current));
}

HttpServerReply IdentityIssuer::Core::challengePage(const std::string* session_id,
                                                    const IssuerFaults& faults) {
  Session* current = session(session_id);
  if (current == nullptr || current->pending_email.empty()) {
    return textReply(400, "no verification in progress");
  }
  return htmlReply(formPage("Verification code", "/security/challenge", current->form_token,
                            "<input type=\"text\" name=\"code\" autocomplete=\"one-time-code\">",
                            faults, ""));
}

HttpServerReply IdentityIssuer::Core::challengePost(const HttpServerRequest& request,
                                                    const std::string* session_id,
                                                    const IssuerFaults& /*faults*/) {
  Session* current = session(session_id);
  auto form = decodeForm(request.body);
  if (current == nullptr || current->pending_email.empty() || !form) {
    return textReply(400, "no verification in progress");
  }
  if (!postIsOurs(request, *current, *form)) {
    return textReply(403, "forged form");
  }
  const IssuerAccount* found = account(current->pending_email);
  if (found == nullptr || !sameSecret(single(*form, "code"), found->verification_code)) {
    // A wrong code keeps the session pending, so the form can be posted again.
    return textReply(401, "wrong verification code");
  }
  current->email = current->pending_email;
  return redirect(continueAuthorization(*current));
}

HttpServerReply IdentityIssuer::Core::token(const HttpServerRequest& request,
                                            const IssuerFaults& faults) {
  auto form = decodeForm(request.body);
  if (!form || single(*form, "grant_type") != "authorization_code" ||
      single(*form, "client_id") != kClientId) {
    return jsonBody(400, Json{{"error", "invalid_request"}});
  }
  auto found = grants.find(single(*form, "code"));
  if (found == grants.end()) {
    return jsonBody(400, Json{{"error", "invalid_grant"}});
  }
  const Grant grant = found->second;
  // The grant is erased before redirect_uri and the verifier are checked. An exchange that fails
  // on those checks still uses up the code.
  grants.erase(found);  // each code once
  if (single(*form, "redirect_uri") != grant.redirect_uri ||
      !sameSecret(s256(single(*form, "code_verifier")), grant.challenge)) {
    return jsonBody(400, Json{{"error", "invalid_grant"}});
  }
  const IssuerAccount* holder = account(grant.email);
  if (holder == nullptr) {
    return jsonBody(400, Json{{"error", "invalid_grant"}});
  }
  // Seconds since the epoch from the configured clock, so tests can fix the times. With the
  // default lifetime, exp is iat + 900.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(options.clock->now().time_since_epoch())
          .count();
  const auto expires = now + options.token_lifetime.count();
  const std::string subject = subjectOf(grant.email, *holder);
  // The access token is for the gateway; the ID token below is for the client.
  auto access = key->signRs256(Json{{"iss", issuer},
                                    {"sub", subject},
                                    {"aud", "vpn-gateway"},
                                    {"email", grant.email},
                                    {"iat", now},
                                    {"exp", expires},
                                    {"jti", randomToken()}});
  if (!access) {
    return jsonBody(500, Json{{"error", "server_error"}});
  }
  Json claims{{"iss", issuer},
              {"sub", subject},
              {"aud", kClientId},
              {"iat", now},
              {"exp", expires},
              {"nonce", faults.wrong_nonce ? randomToken() : grant.nonce},
              {"email", grant.email},
              {"email_verified", holder->email_verified && !faults.unverified_email},
              {"at_hash", atHash(faults.wrong_at_hash ? randomToken() : *access)}};
  std::string id_token;
  if (faults.hs256_token) {
    // A fixed shared key instead of the RSA key, producing an algorithm that discovery does not
    // list.
    id_token = signHs256(claims, "testbed-hs256-secret");
  } else {
    auto signed_token = key->signRs256(claims);
    if (!signed_token) {
      return jsonBody(500, Json{{"error", "server_error"}});
    }
    id_token = std::move(*signed_token);
  }
  return jsonBody(200, Json{{"access_token", *access},
                            {"token_type", "Bearer"},
                            {"expires_in", options.token_lifetime.count()},
                            {"id_token", id_token}});
}

Result<std::unique_ptr<IdentityIssuer>> IdentityIssuer::start(IssuerOptions options) {
  auto core = std::make_shared<Core>();
  // An empty signing_key_pem means a freshly generated key. Otherwise the PEM is parsed, and a
  // parse failure aborts the start.
  auto key = options.signing_key_pem.empty() ? IssuerKey::generate()
                                             : IssuerKey::fromPem(options.signing_key_pem.view());
  if (!key) {
    return fail(key.error());
  }
  auto public_pem = key->publicKeyPem();
  if (!public_pem) {
    return fail(public_pem.error());
  }
  LeafCertificateOptions names;
  names.common_name = "localhost";
  names.dns_names = {"localhost"};
  names.ip_addresses = {"127.0.0.1"};
  const std::string listen_ip = options.listen.ip.text();
  // The certificate always names localhost and 127.0.0.1. Any other listen address is added so
  // clients can verify the host they connect to.
  if (listen_ip != "127.0.0.1") {
    names.ip_addresses.push_back(listen_ip);
  }
  for (const auto& extra : options.extra_ip_names) {
    names.ip_addresses.push_back(extra);
  }
  auto leaf = issueCertificate(options.ca, names);
  if (!leaf) {
    return fail(leaf.error());
  }
  core->key = std::move(*key);
  core->public_key_pem = std::move(*public_pem);
  // Copied from options before options is moved into core on the next line.
  core->live_faults = options.faults;
  core->options = std::move(options);

  HttpServerOptions server;
  server.listen = core->options.listen;
  server.tls.certificate_pem = leaf->pem;
  server.tls.key_pem = leaf->key_pem;
  // The handler holds only a weak pointer, so it does not keep Core alive. Requests that arrive
  // after Core is destroyed get 503.
  std::weak_ptr<Core> weak = core;
  server.handler = [weak](const HttpServerRequest& request) {
    auto alive = weak.lock();
    return alive ? alive->handle(request) : textReply(503, "stopping");
  };
  auto started = HttpServer::start(std::move(server));
  if (!started) {
    return fail(started.error());
  }
  const std::string port = std::to_string((*started)->port());
  // Built after the server starts because a listen port of 0 is only resolved then.
  // localhost_origin is the host that token_elsewhere puts in discovery.
  core->issuer = "https://" + net::joinHostPort(listen_ip, (*started)->port());
  core->localhost_origin = "https://localhost:" + port;
  core->server = std::move(*started);
  return std::unique_ptr<IdentityIssuer>(new IdentityIssuer(std::move(core)));
}

IdentityIssuer::IdentityIssuer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

IdentityIssuer::~IdentityIssuer() {
  stop();
}

void IdentityIssuer::stop() {
  // server is set on every successful start. stop hands the work to HttpServer::stop, which the
  // destructor also reaches.
  if (core_->server) {
    core_->server->stop();
  }
}

std::string IdentityIssuer::issuerUrl() const {
  return core_->issuer;
}

const Certificate& IdentityIssuer::ca() const {
  return core_->options.ca;
}

std::string IdentityIssuer::publicKeyPem() const {
  return core_->public_key_pem;
}

unsigned IdentityIssuer::requestsServed() const {
  return core_->requests.load();
}

void IdentityIssuer::setFaults(const IssuerFaults& faults) {
  std::lock_guard lock(core_->mu);
  // Applies to every request that takes mu after this. A request already being handled keeps its
  // own copy.
  core_->live_faults = faults;
}

}  // namespace veraro::testbed
