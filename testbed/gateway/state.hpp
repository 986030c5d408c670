#pragma once

// What the testbed gateway and its enrollment server remember while they
// run: enrolled devices and their identity sessions, signed-in sessions, and
// the streams each session opened. Nothing is persisted. Tokens and identity
// sessions are kept only as SHA-256 digests.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/stream.hpp"

namespace veraro::testbed {

using SystemClock = std::chrono::system_clock;

inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kIdentitySessionBytes = 32;  // 43 characters once encoded

// `bytes` random bytes as unpadded URL-safe Base64.
Result<SecretString> randomUrlToken(std::size_t bytes);

struct EnrolledDevice {
  std::string device_id;
  SecretString identity_session;
};

struct SessionView {
  std::string key;  // digest of the token: names the session in registerStream
  std::string account;
  std::string device;
  bool device_bound = false;  // signed in with this device's certificate
  SystemClock::time_point expires;
};

class GatewayState {
 public:
  // --- devices (enrollment) ---------------------------------------------

  // The device of `account` holding the key `key_sha256`: the one enrolled
  // before with that key, or a new one unless the account already has
  // `limit` devices (Code::DeviceLimit). Either way a fresh identity session
  // replaces the device's previous one.
  Result<EnrolledDevice> enrolDevice(const std::string& account, const std::string& key_sha256,
                                     std::size_t limit);
  [[nodiscard]] std::optional<std::string> accountOfDevice(const std::string& device) const;
  [[nodiscard]] std::size_t deviceCount(const std::string& account) const;
  // The device an identity session was issued to.
  [[nodiscard]] std::optional<std::string> deviceOfIdentitySession(std::string_view session) const;

  // --- sessions -----------------------------------------------------------

  // A new session with a random token of `token_bytes` bytes; sessions
  // expired at `now` are forgotten.
  Result<SecretString> createSession(const std::string& account, const std::string& device,
                                     bool device_bound, SystemClock::time_point now,
                                     SystemClock::time_point expires, std::size_t token_bytes);
  // The session of `token` if it exists and has not expired at `now`.
  [[nodiscard]] std::optional<SessionView> findSession(std::string_view token,
                                                       SystemClock::time_point now) const;
  // Moves an unexpired session's expiry to `expires` (never earlier);
  // returns the new expiry.
  std::optional<SystemClock::time_point> renewSession(std::string_view token,
                                                      SystemClock::time_point now,
                                                      SystemClock::time_point expires);
  // Ends the session and closes every stream it opened; false when unknown.
  bool endSession(std::string_view token);

  // --- streams --------------------------------------------------------------

  // Keeps a stream on its session's list while it lives, so that signing
  // out closes it.
  class StreamRegistration {
   public:
    StreamRegistration() = default;
    StreamRegistration(StreamRegistration&& other) noexcept;
    StreamRegistration& operator=(StreamRegistration&&) = delete;
    ~StreamRegistration();

   private:
    friend class GatewayState;
    StreamRegistration(GatewayState* state, std::string key, net::Stream* stream)
        : state_(state), key_(std::move(key)), stream_(stream) {}
    GatewayState* state_ = nullptr;
    std::string key_;
    net::Stream* stream_ = nullptr;
  };
  // Fails when the session has ended meanwhile (the stream is not closed).
  Result<StreamRegistration> registerStream(const std::string& key, net::Stream& stream);
  [[nodiscard]] std::size_t openStreams() const;
  // Closes every open stream; the sessions stay. Returns how many.
  std::size_t closeStreams();

 private:
  struct Device {
    std::string account;
    std::string key_sha256;
    std::string identity_session_sha256;
  };
  struct Session {
    std::string account;
    std::string device;
    bool device_bound = false;
    SystemClock::time_point expires;
    std::set<net::Stream*> streams;
  };
  void dropExpiredLocked(SystemClock::time_point now);

  mutable std::mutex mu_;
  std::map<std::string, Device> devices_;                // by device id
  std::map<std::string, std::string> identitySessions_;  // digest -> device id
  std::map<std::string, Session> sessions_;              // token digest -> session
};

}  // namespace veraro::testbed
