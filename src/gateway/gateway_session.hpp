#pragma once

// The gateway session: one object through which a component talks to the
// gateway. It owns the TLS configuration pinned to the gateway CA, the HTTP
// transport, the signed-in session (a short-lived bearer token), its renewal
// and re-establishment from a stored identity session, and the set of tunnel
// streams that depend on the session (as their TunnelStreamHost).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "access/access.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/password_crypt.hpp"
#include "gateway/enrollment.hpp"
#include "gateway/records.hpp"
#include "gateway/tunnel_stream_host.hpp"
#include "net/address.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"

namespace veraro {

inline constexpr std::size_t kGatewayReplyLimit = 4194304;  // data replies
inline constexpr std::size_t kSessionReplyLimit = 8192;     // sign-in and renewal
inline constexpr std::size_t kMaxUsageRecords = 20000;
inline constexpr std::int64_t kMaxBudgetLimit = std::int64_t{1} << 50;
inline constexpr std::chrono::seconds kMaxSessionLifetime{960};
inline constexpr std::chrono::seconds kLoginBound{15};
inline constexpr std::chrono::seconds kRequestBound{10};
inline constexpr std::chrono::seconds kLogoutBound{5};

// The tunnel addresses the gateway assigned: one or two, IPv4 first.
// ip_available false: Code::Unavailable; a bad or missing address:
// Code::Config.
Result<std::vector<net::IPAddress>> ipAddresses(const NetworkConfig& config);

// The status mapping of gateway replies that are not a success.
Error gatewayStatusError(unsigned status, std::string_view path);

// What the client needs from the rest of the system, injectable for tests.
struct ClientEnvironment {
  AccessTrust trust = AccessTrust::fromBuild();
  // Opens stored identity sessions; null: the platform's implementation.
  std::shared_ptr<PasswordCrypt> crypt{};
  // The enrolled device's private key (PEM) of `account`; empty: opened
  // from the configuration with `crypt`.
  std::function<Result<SecretString>(const Config& config, std::string_view account)>
      device_private_key{};
  // Session expiry and renewal, the request bounds and the tunnel's
  // keepalive; null: the system clock.
  std::shared_ptr<const Clock> clock = systemClock();
  // Sees every socket of the gateway connections (requests and tunnel
  // streams) before it connects; empty: none.
  net::SocketPreparation prepare_socket{};
};

// The TLS configuration for `config`: trust anchors from the signed profile
// (or the CA file or system store of unsigned configurations), TLS 1.3, and
// the client certificate from cert_file or the account's enrolled device.
Result<std::shared_ptr<const net::TLSClientConfig>> tlsConfig(const Config& config,
                                                              const ClientEnvironment& env = {});

struct SessionSnapshot {
  bool valid = false;
  std::string device;
  Time expires;
  std::string gateway;
  std::size_t streams = 0;
};

// What refreshSession does besides fetching and checking.
enum class SessionUpkeep {
  CheckOnly,  // a failure ends the session
  Maintain,   // renews the session when due, resumes an ended one
};

// What refreshSession returns.
struct SessionRefresh {
  NetworkConfig network;
  std::vector<Budget> budgets;
};

class GatewaySession final : public TunnelStreamHost {
 public:
  // Checks `config` against its signed profile, builds its TLS
  // configuration, then createWithTLS.
  static Result<std::unique_ptr<GatewaySession>> create(const Config& config,
                                                        ClientEnvironment env = {});
  static Result<std::unique_ptr<GatewaySession>> createWithTLS(
      std::shared_ptr<const net::TLSClientConfig> tls, const Config& config,
      ClientEnvironment env = {});
  ~GatewaySession() override;
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;

  // Signs in; an empty password uses the account's stored identity session.
  Status login(const Context& ctx, std::string_view account, const SecretString& password);
  Status logout(const Context& ctx);
  void close();

  // The network configuration and budgets, checking that a usable budget
  // for `mode` exists; with SessionUpkeep::Maintain, renews or resumes the
  // session.
  Result<SessionRefresh> refreshSession(const Context& ctx, SessionUpkeep upkeep,
                                        std::string_view mode);
  Result<std::vector<Budget>> usage(const Context& ctx);
  Result<Config> routeConfig(const Route& route) const;
  SessionSnapshot snapshot() const;
  Status pinGatewayPeer(const net::SocketAddress& peer);
  // An ended session can be signed in again from the stored identity
  // session of the account that signed in.
  [[nodiscard]] bool canResume() const;

  // GET `path` with the session's token within the request bound: the body
  // of a 200 reply (at most kGatewayReplyLimit bytes). Other statuses map as
  // for every session request (a 404 is no_release_published).
  Result<std::string> getData(const Context& ctx, std::string_view path);
  // GET `path` under the leased session, bounded to `bound` on the clock and
  // ended with the session: the body of a 200 reply goes to `sink` as it
  // arrives, at most `limit` bytes (more: `body_over_limit` in the reply).
  // Other statuses map as for every session request.
  Result<net::HttpResponse> download(const Context& ctx, std::string_view path,
                                     std::chrono::seconds bound, std::size_t limit,
                                     const net::BodySink& sink);

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] const Config& config() const { return cfg_; }

  // --- for tests only ------------------------------------------------------

  Result<Lease> leaseForTest() const { return lease(); }
  void invalidateForTest(std::uint64_t generation) { invalidate(generation); }
  void pauseFlowsForTest(std::uint64_t generation) { pauseFlows(generation); }
  Status renewForTest(const Context& ctx) { return renew(ctx); }
  [[nodiscard]] bool recoveringForTest() const { return recovering(); }
  // Registers `close` under the current session; 0 when there is none.
  std::uint64_t trackStreamForTest(std::function<void()> close);
  Result<net::HttpResponse> requestForTest(const Context& ctx, std::string_view method,
                                           std::string_view path, const SecretString* token,
                                           SecretString body, std::size_t limit) {
    return request(ctx, method, path, token, std::move(body), limit);
  }

 private:
  // TunnelStreamHost, for the tunnel streams (tunnel_stream.hpp).
  Result<Lease> lease() const override;
  [[nodiscard]] bool recovering() const override;
  void invalidate(std::uint64_t generation) override;
  Result<std::uint64_t> trackStream(std::uint64_t generation, std::function<void()> close) override;
  void untrackStream(std::uint64_t id) override;
  [[nodiscard]] const std::string& gatewayEndpoint() const override { return cfg_.endpoint; }
  net::HttpTransport& transport() override { return *transport_; }
  [[nodiscard]] const std::shared_ptr<const Clock>& clock() const override { return env_.clock; }

  // Closes the streams of `generation` but keeps the session.
  void pauseFlows(std::uint64_t generation);
  Status renew(const Context& ctx);
  void setResumeAccount(std::string account);

  // GET `path` with the session's token, decoding a 200 reply into `out`.
  template <class T>
  Status get(const Context& ctx, std::string_view path, T& out);

  // Sends one request to the gateway (headers added here).
  Result<net::HttpResponse> request(const Context& ctx, std::string_view method,
                                    std::string_view path, const SecretString* token,
                                    SecretString body, std::size_t limit);

  GatewaySession(Config config, std::string base, std::string authority, ClientEnvironment env);

  struct Session {
    SecretString token;
    std::string device;
    Time expires;
    std::uint64_t generation = 0;
    std::optional<Context> ctx;
  };

  Status loginLocked(const Context& ctx, std::string_view account, const SecretString& password);
  Status resumeLocked(const Context& ctx);
  Result<Lease> leaseLocked() const;
  Result<SecretString> identitySession(std::string_view account) const;
  bool hasIdentitySession(std::string_view account) const;
  Status getRaw(const Context& ctx, std::string_view path, std::string& body);
  Result<SessionRefresh> fetchAndCheck(const Context& ctx, std::string_view mode);
  Error handleRefreshFailure(const Context& ctx, SessionUpkeep upkeep, std::uint64_t generation,
                             Error failure);
  void watchExpiry(std::uint64_t generation, const Context& watchCtx);
  std::string gatewayDialAddress(std::string_view address) const;

  const Config cfg_;
  const std::string base_;
  const std::string authority_;
  ClientEnvironment env_;
  std::unique_ptr<net::HttpTransport> transport_;

  std::mutex authMu_;  // taken before mu_, never while holding it
  mutable std::mutex mu_;
  Session s_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
  bool recovering_ = false;
  std::string resumeAccount_;
  Time renewAt_;
  std::uint64_t nextStreamId_ = 0;
  std::map<std::uint64_t, std::function<void()>> connections_;
  std::optional<net::SocketAddress> pinnedPeer_;

  std::mutex watcherMu_;  // guards watcher_ only; no other lock taken under it
  std::thread watcher_;
};

template <class T>
Status GatewaySession::get(const Context& ctx, std::string_view path, T& out) {
  std::string body;
  if (auto sent = getRaw(ctx, path, body); !sent) {
    return sent;
  }
  T decoded{};
  Status status = json::decodeJSON(body, kGatewayReplyLimit, decoded);
  json::wipeStrings(body);
  if (!status) {
    return fail(Error(Code::Unavailable, "undecodable gateway reply to " + std::string(path))
                    .wrap(status.error()));
  }
  out = std::move(decoded);
  return {};
}

}  // namespace veraro
