#pragma once

// The one-shot HTTP server on 127.0.0.1 that receives the authorization
// response: GET /kiv/callback?state=...&code=... with the Host header naming
// exactly the listener's address. It hands over at most one code; later
// callbacks are answered 409.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/tcp.hpp"

namespace veraro::identity {

inline constexpr std::string_view kCallbackPath = "/kiv/callback";
inline constexpr std::size_t kCallbackHeaderLimit = 8192;
inline constexpr std::chrono::seconds kCallbackReadLimit{5};
inline constexpr std::chrono::seconds kCallbackWriteLimit{5};
inline constexpr std::size_t kMinCodeBytes = 8;
inline constexpr std::size_t kMaxCodeBytes = 4096;

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses and serves until
  // destroyed. Code::IdentityLogin when it cannot listen.
  static Result<std::unique_ptr<LoopbackServer>> start(SecretString expected_state);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:<port>"
  [[nodiscard]] const std::string& address() const { return address_; }
  // "http://127.0.0.1:<port>/kiv/callback"
  [[nodiscard]] std::string redirectUri() const;

  // The code of the accepted callback (empty when the issuer refused), once
  // one came; nullopt when `ctx` ended first.
  std::optional<SecretString> waitForCode(const Context& ctx);

 private:
  LoopbackServer(std::unique_ptr<net::TcpListener> listener, SecretString expected_state);
  void serve();
  void answer(net::Stream& stream);
  // The reply status and text for one request head.
  std::pair<unsigned, std::string_view> handle(std::string_view method, std::string_view target,
                                               std::size_t host_count, std::string_view host);

  std::unique_ptr<net::TcpListener> listener_;
  std::string address_;
  SecretString expected_state_;
  Context serving_;

  std::mutex mu_;
  std::condition_variable arrived_;
  bool received_ = false;             // a code was put into the queue
  std::optional<SecretString> code_;  // the queue of one, until taken

  std::thread thread_;
};

}  // namespace veraro::identity
