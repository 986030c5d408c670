/*
 * Keeps the gateway's in-memory records behind one mutex. These are devices with their key digest
 * and current identity session, a map from identity-session digest to device, and sessions keyed
 * by the SHA-256 hex of their token. enrolDevice issues the identity sessions that serveLogin
 * resolves through deviceOfIdentitySession. createSession issues the bearer tokens that
 * findSession, renewSession and endSession look up by digest. Streams join a session through
 * registerStream, and destroying the returned StreamRegistration removes them, so endSession and
 * closeStreams close only what is still open.
 */
#include "gateway/state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "signing/encoding.hpp"

namespace veraro::testbed {
namespace {

// No map stores a raw token; every key is this digest, so each lookup hashes the presented token
// first.
std::string digest(std::string_view secret) {
  return sha256Hex(bytesOf(secret));
}

}  // namespace

Result<SecretString> randomUrlToken(std::size_t bytes) {
  Bytes raw(bytes);
  if (auto filled = randomBytes(raw); !filled) {
    return fail(filled.error());
  }
  // Standard Base64 is made URL-safe: '+' and '/' become '-' and '_', and padding is cut at the
  // first '='. 32 bytes encode to 44 characters with one '=', leaving 43; 31 bytes leave 42. With
  // no '=', find returns npos and substr keeps everything.
  std::string text = base64(raw);
  secureZero(raw);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  const std::size_t padding = text.find('=');
  SecretString token(text.substr(0, padding));
  secureZero(text);
  return token;
}

Result<EnrolledDevice> GatewayState::enrolDevice(const std::string& account,
                                                 const std::string& key_sha256, std::size_t limit) {
  // Random data is drawn before taking mu_, so a failure returns without touching the maps.
  auto session = randomUrlToken(kIdentitySessionBytes);
  if (!session) {
    return fail(session.error());
  }
  std::lock_guard lock(mu_);
  std::string device_id;
  std::size_t count = 0;
  // One pass counts the account's devices and finds one already holding this key. Re-enrolling
  // that key reuses its id, even when the account is at its limit.
  for (const auto& [id, device] : devices_) {
    if (device.account == account) {
      ++count;
      if (device.key_sha256 == key_sha256) {
        device_id = id;
      }
    }
  }
  if (device_id.empty()) {
    if (count >= limit) {
      return fail(Code::DeviceLimit, "account " + account + " has its limit of devices");
    }
    auto suffix = randomHex(8);
    if (!suffix) {
      return fail(suffix.error());
    }
    device_id = "dev-" + *suffix;
    devices_[device_id] = Device{account, key_sha256, {}};
  }
  Device& device = devices_[device_id];
  // Removing the old digest from identitySessions_ means earlier identity sessions of this device
  // stop resolving; only the newest one works.
  identitySessions_.erase(device.identity_session_sha256);
  device.identity_session_sha256 = digest(session->view());
  identitySessions_[device.identity_session_sha256] = device_id;
  return EnrolledDevice{device_id, std::move(*session)};
}

std::optional<std::string> GatewayState::accountOfDevice(const std::string& device) const {
  std::lock_guard lock(mu_);
  if (auto found = devices_.find(device); found != devices_.end()) {
    return found->second.account;
  }
  return std::nullopt;
}

std::size_t GatewayState::deviceCount(const std::string& account) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(devices_.begin(), devices_.end(),
                    [&](const auto& entry) { return entry.second.account == account; }));
}

std::optional<std::string> GatewayState::deviceOfIdentitySession(std::string_view session) const {
  std::lock_guard lock(mu_);
  if (auto found = identitySessions_.find(digest(session)); found != identitySessions_.end()) {
    return found->second;
  }
  return std::nullopt;
}

Result<SecretString> GatewayState::createSession(const std::string& account,
                                                 const std::string& device, bool device_bound,
                                                 SystemClock::time_point now,
                                                 SystemClock::time_point expires,
                                                 std::size_t token_bytes) {
  auto token = randomUrlToken(token_bytes);
  if (!token) {
    return fail(token.error());
  }
  std::lock_guard lock(mu_);
  // Each sign-in drops sessions whose expiry has passed and that hold no streams, which keeps the
  // map from growing without bound.
  dropExpiredLocked(now);
  sessions_[digest(token->view())] = Session{account, device, device_bound, expires, {}};
  return token;
}

std::optional<SessionView> GatewayState::findSession(std::string_view token,
                                                     SystemClock::time_point now) const {
  std::string key = digest(token);
  std::lock_guard lock(mu_);
  auto found = sessions_.find(key);
  // A session whose expiry equals now already counts as expired, matching the <= test in
  // dropExpiredLocked.
  if (found == sessions_.end() || now >= found->second.expires) {
    return std::nullopt;
  }
  const Session& session = found->second;
  return SessionView{std::move(key), session.account, session.device, session.device_bound,
                     session.expires};
}

std::optional<SystemClock::time_point> GatewayState::renewSession(std::string_view token,
                                                                  SystemClock::time_point now,
                                                                  SystemClock::time_point expires) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(digest(token));
  if (found == sessions_.end() || now >= found->second.expires) {
    return std::nullopt;
  }
  // std::max keeps a later expiry. Renewing to an earlier time leaves the session unchanged but
  // still reports its expiry.
  found->second.expires = std::max(found->second.expires, expires);
  return found->second.expires;
}

bool GatewayState::endSession(std::string_view token) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(digest(token));
  if (found == sessions_.end()) {
    return false;
  }
  // Closing makes each stream's own thread leave; its registration then
  // finds the session gone. close() never blocks.
  for (net::Stream* stream : found->second.streams) {
    stream->close();
  }
  sessions_.erase(found);
  return true;
}

GatewayState::StreamRegistration::StreamRegistration(StreamRegistration&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      key_(std::move(other.key_)),
      stream_(std::exchange(other.stream_, nullptr)) {}

GatewayState::StreamRegistration::~StreamRegistration() {
  if (state_ == nullptr) {
    return;
  }
  std::lock_guard lock(state_->mu_);
  if (auto found = state_->sessions_.find(key_); found != state_->sessions_.end()) {
    found->second.streams.erase(stream_);
  }
}

Result<GatewayState::StreamRegistration> GatewayState::registerStream(const std::string& key,
                                                                      net::Stream& stream) {
  std::lock_guard lock(mu_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) {
    return fail(Code::Auth, "the session has ended");
  }
  found->second.streams.insert(&stream);
  return StreamRegistration(this, key, &stream);
}

std::size_t GatewayState::openStreams() const {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const auto& [key, session] : sessions_) {
    count += session.streams.size();
  }
  return count;
}

std::size_t GatewayState::closeStreams() {
  std::lock_guard lock(mu_);
  std::size_t count = 0;
  for (const auto& [key, session] : sessions_) {
    // Closed streams stay listed until their threads destroy their registrations, so openStreams
    // can still count them right after this call.
    for (net::Stream* stream : session.streams) {
      stream->close();  // as in endSession: the stream's own thread leaves
      ++count;
    }
  }
  return count;
}

void GatewayState::dropExpiredLocked(SystemClock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    // An expired session that still has streams is kept while they live. A later createSession
    // drops it once the streams are gone.
    return entry.second.expires <= now && entry.second.streams.empty();
  });
}

}  // namespace veraro::testbed
