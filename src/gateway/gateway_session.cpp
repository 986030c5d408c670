// The signed-in session: requests, sign-in, renewal, expiry, invalidation,
// refresh with resumption, sign-out and closing.

#include "gateway/gateway_session.hpp"

#include <chrono>
#include <utility>

#include "base/build_params.hpp"
#include "base/encoding.hpp"
#include "config/secrets.hpp"

namespace veraro {

namespace {

// Request targets on the gateway; for kConfigPath, request also adds a network-config version
// header.
constexpr std::string_view kLoginPath = "/v1/login";
constexpr std::string_view kRenewPath = "/v1/session/renew";
constexpr std::string_view kLogoutPath = "/v1/logout";
constexpr std::string_view kConfigPath = "/v1/config";
constexpr std::string_view kUsagePath = "/v1/usage";

// The lifetime left until `expires` when it is acceptable for a session:
// more than zero and at most the longest session.
std::optional<Clock::Duration> acceptableLifetime(const Clock& clock, const Time& expires) {
  // Compared as instants first: the system clock holds only a few centuries,
  // so an earlier time (the zero time of an absent member among them) turns
  // into the clock's earliest point, and subtracting now from that overflows.
  const auto now = clock.now();
  if (expires <= Time::fromSystem(now)) {
    return std::nullopt;
  }
  // A lifetime above kMaxSessionLifetime is refused, so a reply cannot set expiry and renewal
  // arbitrarily far ahead.
  const auto left = expires.toSystem() - now;
  if (left <= Clock::Duration::zero() || left > kMaxSessionLifetime) {
    return std::nullopt;
  }
  return left;
}

// Two thirds of the lifetime from now: when the session should be renewed.
Time renewalTime(const Clock& clock, Clock::Duration left) {
  // E.g. a 90-minute lifetime gives a renewal time 60 minutes from now.
  return Time::fromSystem(clock.now() + left * 2 / 3);
}

// A token is accepted only when it base64url-decodes to exactly 32 bytes; the decoded bytes are
// zeroed before returning.
bool validToken(std::string_view token) {
  auto decoded = base64UrlDecode(token);
  if (!decoded) {
    return false;
  }
  const bool ok = decoded->size() == 32;
  secureZero(*decoded);
  return ok;
}

// Negative figures and limits above kMaxBudgetLimit are refused, and upload, download and reserved
// together must fit within limit: with limit 100 and uses 40, 50 and 20, left goes to 60 and then
// 10, and 20 > 10 fails.
bool budgetSane(const Budget& b) {
  if (b.limit < 0 || b.limit > kMaxBudgetLimit || b.upload < 0 || b.download < 0 ||
      b.reserved < 0) {
    return false;
  }
  // Subtracting keeps every step inside the range: no sum can overflow.
  std::int64_t left = b.limit;
  for (std::int64_t used : {b.upload, b.download, b.reserved}) {
    if (used > left) {
      return false;
    }
    left -= used;
  }
  return true;
}

bool usableBudget(const Budget& b, std::string_view mode, const Time& now) {
  // usage has already passed every budget through budgetSane, so this subtraction stays in range;
  // reserved does not count here.
  return b.mode == mode && b.expires > now && b.limit - b.upload - b.download > 0;
}

}  // namespace

// Sends one gateway request with a JSON Accept header and the version User-Agent, adding
// Content-Type only when there is a body and a bearer header only when a token is given; transport
// failures become Config when their first cause is Config and Unavailable otherwise, and HTTP
// statuses are left to the caller.
Result<net::HttpResponse> GatewaySession::request(const Context& ctx, std::string_view method,
                                                  std::string_view path, const SecretString* token,
                                                  SecretString body, std::size_t limit) {
  net::HttpRequest req;
  req.method = std::string(method);
  req.authority = authority_;
  req.target = std::string(path);
  req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"User-Agent", std::string("VERARO/") + build::kCoreVersion});
  if (!body.empty()) {
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (token != nullptr) {
    req.headers.push_back({"Authorization", "Bearer " + token->view()});
  }
  if (path == kConfigPath) {
    req.headers.push_back({"X-ZEL-Network-Config", "2"});
  }
  req.body = std::move(body);
  auto reply = transport_->roundTrip(ctx, req, limit);
  for (auto& header : req.headers) {
    secureZero(header.value);  // the bearer token
  }
  if (!reply) {
    const Code code = reply.error().firstCode() == Code::Config ? Code::Config : Code::Unavailable;
    return fail(Error(code, "gateway request " + std::string(path)).wrap(reply.error()));
  }
  return reply;
}

Result<TunnelStreamHost::Lease> GatewaySession::leaseLocked() const {
  // A lease needs a token, an expiry still ahead and a session context; anything less is an Auth
  // failure. The caller holds mu_.
  if (s_.token.empty() || env_.clock->nowTime() >= s_.expires || !s_.ctx) {
    return fail(Code::Auth, "no valid gateway session");
  }
  // The lease carries its own token, device, generation and context, so requests can run after mu_
  // is released, and the generation later tells whether the session changed meanwhile.
  return Lease{s_.token, s_.device, s_.generation, *s_.ctx};
}

Result<TunnelStreamHost::Lease> GatewaySession::lease() const {
  std::lock_guard lock(mu_);
  return leaseLocked();
}

Status GatewaySession::getRaw(const Context& ctx, std::string_view path, std::string& body) {
  auto leased = lease();
  if (!leased) {
    return fail(leased.error());
  }
  // Bounded by kRequestBound, and also cancelled through the registration below when the leased
  // session's context is cancelled; the registration is kept in a local for the length of the
  // request.
  const Context bounded = env_.clock->withTimeout(ctx, kRequestBound);
  // The session's end cancels its requests.
  auto registration = leased->ctx.onCancel(
      [bounded] { bounded.cancel(Error(Code::Auth, "the gateway session ended")); });
  auto reply = request(bounded, "GET", path, &leased->token, SecretString{}, kGatewayReplyLimit);
  if (!reply) {
    return fail(reply.error());
  }
  // invalidate compares the leased generation, so a 401 ends only the session it was sent with and
  // leaves a newer sign-in alone.
  if (reply->status == 401) {
    invalidate(leased->generation);
    return fail(gatewayStatusError(reply->status, path));
  }
  if (reply->status != 200) {
    return fail(gatewayStatusError(reply->status, path));
  }
  // The size limit is checked after the status.
  if (reply->body_over_limit) {
    return fail(Code::Unavailable, "gateway reply to " + std::string(path) + " over the limit");
  }
  body = reply->body.view();
  return {};
}

Result<std::string> GatewaySession::getData(const Context& ctx, std::string_view path) {
  std::string body;
  if (auto got = getRaw(ctx, path, body); !got) {
    return fail(got.error());
  }
  return body;
}

// Like getRaw, but the body streams into sink under its own time bound and size limit, and no
// Accept header is sent.
Result<net::HttpResponse> GatewaySession::download(const Context& ctx, std::string_view path,
                                                   std::chrono::seconds bound, std::size_t limit,
                                                   const net::BodySink& sink) {
  auto leased = lease();
  if (!leased) {
    return fail(leased.error());
  }
  const Context bounded = env_.clock->withTimeout(ctx, bound);
  auto registration = leased->ctx.onCancel(
      [bounded] { bounded.cancel(Error(Code::Auth, "the gateway session ended")); });
  net::HttpRequest req;
  req.method = "GET";
  req.authority = authority_;
  req.target = std::string(path);
  req.headers.push_back({"User-Agent", std::string("VERARO/") + build::kCoreVersion});
  req.headers.push_back({"Authorization", "Bearer " + leased->token.view()});
  auto reply = transport_->download(bounded, req, limit, sink);
  for (auto& header : req.headers) {
    secureZero(header.value);  // the bearer token
  }
  if (!reply) {
    // Errors with a code other than None or Unavailable pass through unchanged; all others are
    // reported as Unavailable.
    if (reply.error().firstCode() != Code::None && reply.error().firstCode() != Code::Unavailable) {
      return fail(reply.error());  // the sink's own failure
    }
    return fail(
        Error(Code::Unavailable, "gateway request " + std::string(path)).wrap(reply.error()));
  }
  // A 401 invalidates the leased session, then becomes a status error like every other non-200
  // status.
  if (reply->status == 401) {
    invalidate(leased->generation);
  }
  if (reply->status != 200) {
    return fail(gatewayStatusError(reply->status, path));
  }
  return reply;
}

// An account has an identity session only when its device entry holds a non-empty encrypted
// session.
bool GatewaySession::hasIdentitySession(std::string_view account) const {
  const auto device = cfg_.devices.find(std::string(account));
  return device != cfg_.devices.end() && !device->second.encrypted_session.empty();
}

Result<SecretString> GatewaySession::identitySession(std::string_view account) const {
  // Callers check hasIdentitySession first, since at() throws for an unknown account.
  const auto& stored = cfg_.devices.at(std::string(account)).encrypted_session;
  return unprotectPassword(*env_.crypt, stored, deviceSessionContext(cfg_, account));
}

Status GatewaySession::login(const Context& ctx, std::string_view account,
                             const SecretString& password) {
  // The resume account is cleared before signing in and set again only on success, outside legacy
  // test login and with a stored identity session, so a failed sign-in leaves nothing to resume.
  std::lock_guard auth(authMu_);
  setResumeAccount({});
  if (auto signedIn = loginLocked(ctx, account, password); !signedIn) {
    return signedIn;
  }
  if (!cfg_.allow_legacy_test_login && hasIdentitySession(account)) {
    setResumeAccount(std::string(account));
  }
  return {};
}

Status GatewaySession::loginLocked(const Context& ctx, std::string_view account,
                                   const SecretString& password) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return fail(Code::Auth, "the gateway client is closed");
    }
  }
  // Any current session ends first, whatever its generation, so a failed sign-in leaves no
  // session.
  invalidate(0);
  const bool stored = hasIdentitySession(account);
  // An empty password is allowed only when a stored identity session will be sent instead; a
  // stored session is used in place of any password given.
  if ((password.empty() && !stored) || password.size() > kMaxPasswordBytes) {
    return fail(Code::Auth, "no usable password or identity session");
  }
  const Context bounded = env_.clock->withTimeout(ctx, kLoginBound);

  json::Value fields = json::Value::object();
  if (stored) {
    auto opened = identitySession(account);
    if (!opened) {
      return fail(Error(Code::Auth, "open the stored identity session").wrap(opened.error()));
    }
    fields["identity_session"] = opened->view();
  } else {
    fields["password"] = password.view();
  }
  if (!account.empty()) {
    fields["account_id"] = std::string(account);
  }
  SecretString body = json::dumpSecret(fields);

  auto reply = request(bounded, "POST", kLoginPath, nullptr, std::move(body), kSessionReplyLimit);
  if (!reply) {
    return fail(reply.error());
  }
  if (reply->status != 200) {
    return fail(gatewayStatusError(reply->status, kLoginPath));
  }
  LoginReply decoded;
  auto status = reply->body_over_limit
                    ? Status(fail(Code::Config, "over the limit"))
                    : json::decodeJSON(reply->body.view(), kSessionReplyLimit, decoded);
  // The token moves into a SecretString before the status check, so it is held as a secret on
  // every path.
  SecretString token(std::move(decoded.token));
  if (!status) {
    return fail(Error(Code::Auth, "undecodable sign-in reply").wrap(status.error()));
  }
  const auto left = acceptableLifetime(*env_.clock, decoded.expires);
  // The reply must give a 32-byte token, a device id, and an expiry in the future within the
  // longest session.
  if (!validToken(token.view()) || decoded.device_id.empty() || !left) {
    return fail(Code::Auth, "the sign-in reply fails its checks");
  }

  // The session context derives from background rather than ctx, so it outlives this call and ends
  // only through invalidate.
  const Context sessionCtx = Context::withCancel(Context::background());
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Rechecked under mu_: a close or cancellation during the exchange discards the new session
    // instead of installing it.
    if (closed_ || ctx.done() || bounded.done()) {
      return fail(Code::Auth, "the sign-in ended before the session began");
    }
    // Each session takes the next generation; invalidate treats 0 as any session, and pauseFlows
    // treats 0 as none.
    generation = ++generation_;
    s_.token = std::move(token);
    s_.device = decoded.device_id;
    s_.expires = decoded.expires;
    s_.generation = generation;
    s_.ctx = sessionCtx;
    renewAt_ = renewalTime(*env_.clock, *left);
    recovering_ = false;
  }
  // The previous session's watcher ended with its session's context, which
  // the invalidation above cancelled.
  std::lock_guard watcherLock(watcherMu_);
  if (watcher_.joinable()) {
    watcher_.join();
  }
  watcher_ = std::thread([this, generation, sessionCtx] { watchExpiry(generation, sessionCtx); });
  return {};
}

// Runs while the session of `generation` is the current one, waiting on the
// clock for its expiry (again when a renewal moved it meanwhile). `watchCtx`
// is the session's context: whatever ends or replaces the session cancels it
// and so ends the wait. (A context, not a stop token: stop-token waits can
// lose their wake-up in the mingw-w64 standard library and hang a join.)
void GatewaySession::watchExpiry(std::uint64_t generation, const Context& watchCtx) {
  std::unique_lock lock(mu_);
  // Loops while this generation is current: at expiry it clears expires and invalidates the
  // session; otherwise it waits unlocked until the expiry, and a renewal that moved the expiry
  // later is seen on the next pass.
  while (s_.generation == generation) {
    if (env_.clock->nowTime() >= s_.expires) {
      s_.expires = Time{};
      lock.unlock();
      invalidate(generation);
      return;
    }
    const Time expires = s_.expires;
    lock.unlock();
    // A false result from waitUntil ends the watcher without touching the session.
    if (!env_.clock->waitUntil(watchCtx, expires.toSystem())) {
      return;
    }
    lock.lock();
  }
}

// Generation 0 ends whatever session exists, and any other value ends the session only if it is
// still current. State is reset under mu_, while the context cancel and the stream closers run
// after the lock is released, so closers that call untrackStream, which takes mu_, do not
// deadlock.
void GatewaySession::invalidate(std::uint64_t generation) {
  std::optional<Context> sessionCtx;
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    if (generation != 0 && s_.generation != generation) {
      return;
    }
    sessionCtx = std::move(s_.ctx);
    s_ = Session{};
    recovering_ = false;
    closers.swap(connections_);
  }
  if (sessionCtx) {
    sessionCtx->cancel(Error(Code::Auth, "the gateway session ended"));
  }
  for (auto& [id, close] : closers) {
    close();
  }
  if (transport_) {
    transport_->closeIdleConnections();
  }
}

// Unlike invalidate, this keeps the session and token and only closes streams and idle
// connections, setting recovering_ so trackStream refuses new streams until a refresh succeeds;
// generation 0 does nothing here.
void GatewaySession::pauseFlows(std::uint64_t generation) {
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    if (generation == 0 || s_.generation != generation) {
      return;
    }
    recovering_ = true;
    closers.swap(connections_);
  }
  for (auto& [id, close] : closers) {
    close();
  }
  transport_->closeIdleConnections();
}

Status GatewaySession::renew(const Context& ctx) {
  Time current;
  // expires is read under the same lock as the lease, so the reply is compared with the expiry the
  // renewal started from.
  auto leased = [&]() -> Result<Lease> {
    std::lock_guard lock(mu_);
    current = s_.expires;
    return leaseLocked();
  }();
  if (!leased) {
    return fail(leased.error());
  }
  auto reply = request(ctx, "POST", kRenewPath, &leased->token, SecretString{}, kSessionReplyLimit);
  if (!reply) {
    return fail(reply.error());
  }
  if (reply->status != 200) {
    return fail(gatewayStatusError(reply->status, kRenewPath));
  }
  RenewReply decoded;
  auto status = reply->body_over_limit
                    ? Status(fail(Code::Config, "over the limit"))
                    : json::decodeJSON(reply->body.view(), kSessionReplyLimit, decoded);
  if (!status) {
    return fail(Error(Code::Auth, "undecodable renewal reply").wrap(status.error()));
  }
  const auto left = acceptableLifetime(*env_.clock, decoded.expires);
  // The renewal must keep the same device, give an acceptable lifetime, and not move the expiry
  // earlier than before.
  if (decoded.device_id != leased->device || !left || decoded.expires < current) {
    return fail(Code::Auth, "the renewal reply fails its checks");
  }
  std::lock_guard lock(mu_);
  // The new expiry is applied only if the same session is still current and unexpired and the
  // caller is not cancelled; otherwise it is dropped.
  if (closed_ || s_.generation != leased->generation || s_.token.empty() ||
      env_.clock->nowTime() >= s_.expires || ctx.done()) {
    return fail(Code::Auth, "the session ended during renewal");
  }
  s_.expires = decoded.expires;
  renewAt_ = renewalTime(*env_.clock, *left);
  return {};
}

void GatewaySession::setResumeAccount(std::string account) {
  std::lock_guard lock(mu_);
  // Once the session is closed, the resume account stays empty.
  resumeAccount_ = closed_ ? std::string{} : std::move(account);
}

bool GatewaySession::canResume() const {
  std::lock_guard lock(mu_);
  return !closed_ && !resumeAccount_.empty();
}

bool GatewaySession::recovering() const {
  std::lock_guard lock(mu_);
  return recovering_;
}

// Signs in again from the stored identity session with an empty password. An Unavailable error or
// a cancelled ctx keeps the resume account for another try; any other failure forgets it.
Status GatewaySession::resumeLocked(const Context& ctx) {
  std::string account;
  {
    std::lock_guard lock(mu_);
    if (closed_ || resumeAccount_.empty()) {
      return fail(Code::Auth, "no session to resume");
    }
    account = resumeAccount_;
  }
  if (cfg_.allow_legacy_test_login || !hasIdentitySession(account)) {
    return fail(Code::Auth, "no stored identity session to resume with");
  }
  auto signedIn = loginLocked(ctx, account, SecretString{});
  if (!signedIn && signedIn.error().firstCode() != Code::Unavailable && !ctx.done()) {
    setResumeAccount({});
  }
  return signedIn;
}

Result<std::vector<Budget>> GatewaySession::usage(const Context& ctx) {
  std::vector<Budget> budgets;
  if (auto got = get(ctx, kUsagePath, budgets); !got) {
    return fail(got.error());
  }
  // The record count is checked first, then every record must pass budgetSane.
  if (budgets.size() > kMaxUsageRecords) {
    return fail(Code::Unavailable, "too many usage records");
  }
  for (const auto& budget : budgets) {
    if (!budgetSane(budget)) {
      return fail(Code::Unavailable, "a usage record is out of range");
    }
  }
  return budgets;
}

Result<SessionRefresh> GatewaySession::fetchAndCheck(const Context& ctx, std::string_view mode) {
  NetworkConfig network;
  if (auto got = get(ctx, kConfigPath, network); !got) {
    return fail(got.error());
  }
  // In ip mode the network configuration must also yield addresses.
  if (mode == "ip") {
    if (auto addresses = ipAddresses(network); !addresses) {
      return fail(addresses.error());
    }
  }
  auto budgets = usage(ctx);
  if (!budgets) {
    return fail(budgets.error());
  }
  const Time now = env_.clock->nowTime();
  bool usable = false;
  // At least one budget must be usable for the requested mode, or the refresh fails with Quota.
  for (const auto& budget : *budgets) {
    usable = usable || usableBudget(budget, mode, now);
  }
  if (!usable) {
    return fail(Code::Quota, "no usable budget for mode " + std::string(mode));
  }
  return SessionRefresh{std::move(network), std::move(*budgets)};
}

// Decides what a failed refresh does. Outside Maintain it ends the session and forgets resumption,
// and a cancelled ctx changes nothing. Unavailable pauses flows but keeps the session. Auth with a
// resume account and no valid lease ends the session and reports Unavailable so the next refresh
// resumes. Anything else ends the session and forgets resumption.
Error GatewaySession::handleRefreshFailure(const Context& ctx, SessionUpkeep upkeep,
                                           std::uint64_t generation, Error failure) {
  if (upkeep != SessionUpkeep::Maintain) {
    invalidate(generation);
    setResumeAccount({});
    return failure;
  }
  if (ctx.done()) {
    return failure;
  }
  const Code code = failure.firstCode();
  if (code == Code::Unavailable) {
    pauseFlows(generation);
    return failure;
  }
  if (code == Code::Auth && canResume() && !lease()) {
    invalidate(generation);  // the next refresh resumes
    return Error(Code::Unavailable, "the session expired; resuming").wrap(std::move(failure));
  }
  invalidate(generation);
  setResumeAccount({});
  return failure;
}

Result<SessionRefresh> GatewaySession::refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                                      std::string_view mode) {
  const bool maintain = upkeep == SessionUpkeep::Maintain;
  std::lock_guard auth(authMu_);
  auto leased = lease();
  // Only a Maintain refresh answers an Auth lease failure by resuming from the stored identity
  // session.
  if (!leased && leased.error().firstCode() == Code::Auth && maintain) {
    if (auto resumed = resumeLocked(ctx); !resumed) {
      return fail(resumed.error());
    }
    leased = lease();
  }
  if (!leased) {
    return fail(leased.error());
  }
  const std::uint64_t generation = leased->generation;
  // One bound covers the configuration fetch, the usage fetch and any renewal.
  const Context bounded = env_.clock->withTimeout(ctx, kRequestBound);
  auto fetched = fetchAndCheck(bounded, mode);
  if (!fetched) {
    return fail(handleRefreshFailure(ctx, upkeep, generation, fetched.error()));
  }
  if (!maintain) {
    return fetched;
  }
  // Renewal happens only in Maintain mode, once the two-thirds point stored in renewAt_ has
  // passed.
  bool due = false;
  {
    std::lock_guard lock(mu_);
    due = env_.clock->nowTime() >= renewAt_;
  }
  if (due) {
    if (auto renewed = renew(bounded); !renewed) {
      return fail(handleRefreshFailure(ctx, upkeep, generation, renewed.error()));
    }
  }
  std::lock_guard lock(mu_);
  // The refresh counts only if the session it began with is still current and unexpired; success
  // clears recovering_ so streams can be tracked again.
  if (s_.generation != generation || s_.token.empty() || env_.clock->nowTime() >= s_.expires ||
      ctx.done()) {
    return fail(Code::Auth, "the session ended during refresh");
  }
  recovering_ = false;
  return fetched;
}

Status GatewaySession::logout(const Context& ctx) {
  std::lock_guard auth(authMu_);
  setResumeAccount({});
  auto leased = lease();
  // The session ends locally before the gateway is told, so it is gone even if the request fails;
  // with no valid lease there is nothing to send.
  invalidate(0);
  if (!leased) {
    return {};
  }
  const Context bounded = env_.clock->withTimeout(ctx, kLogoutBound);
  auto reply =
      request(bounded, "POST", kLogoutPath, &leased->token, SecretString{}, kSessionReplyLimit);
  if (!reply) {
    return fail(reply.error());
  }
  // A 401 is accepted as well as 200.
  if (reply->status != 200 && reply->status != 401) {
    return fail(gatewayStatusError(reply->status, kLogoutPath));
  }
  return {};
}

void GatewaySession::close() {
  {
    std::lock_guard lock(mu_);
    // Once closed_ is set, sign-in, resumption and stream tracking all refuse to start.
    closed_ = true;
    resumeAccount_.clear();
  }
  invalidate(0);
  // invalidate ended the session, so the watcher is on its way out.
  std::lock_guard watcherLock(watcherMu_);
  if (watcher_.joinable()) {
    watcher_.join();
  }
}

SessionSnapshot GatewaySession::snapshot() const {
  std::lock_guard lock(mu_);
  SessionSnapshot out;
  // valid reflects only the token and the expiry; the session context is not consulted.
  out.valid = !s_.token.empty() && env_.clock->nowTime() < s_.expires;
  out.device = s_.device;
  out.expires = s_.expires;
  out.gateway = base_;
  out.streams = connections_.size();
  return out;
}

// Registers a stream's close callback only for the current, non-recovering session of the given
// generation, up to kMaxTunnelStreams; invalidate and pauseFlows call every registered closer, and
// the id is for untrackStream.
Result<std::uint64_t> GatewaySession::trackStream(std::uint64_t generation,
                                                  std::function<void()> close) {
  std::lock_guard lock(mu_);
  auto current = leaseLocked();
  if (closed_ || recovering_ || !current || current->generation != generation) {
    return fail(Code::Auth, "the gateway session changed while the stream opened");
  }
  if (connections_.size() >= kMaxTunnelStreams) {
    return fail(Code::Denied, "too many open gateway streams");
  }
  const std::uint64_t id = ++nextStreamId_;
  connections_.emplace(id, std::move(close));
  return id;
}

// Returns 0 when there is no session or tracking is refused.
std::uint64_t GatewaySession::trackStreamForTest(std::function<void()> close) {
  auto current = lease();
  if (!current) {
    return 0;
  }
  return trackStream(current->generation, std::move(close)).value_or(0);
}

void GatewaySession::untrackStream(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // An id that is already gone, e.g. because invalidate took the closers, is simply not found.
  connections_.erase(id);
}

}  // namespace veraro
