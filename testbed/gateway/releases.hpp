#pragma once

// The testbed gateway's client releases: one published release, signed with
// the testbed release key, and its package served by digest. Switchable
// faults let tests see that the client refuses what it must.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/server.hpp"
#include "signing/keys.hpp"

namespace veraro::testbed {

// The testbed release key in testbed/keys (its public half goes into the
// test configurations' release_public_key).
std::filesystem::path releaseKeyPath();

struct ReleaseFaults {
  bool changed_byte = false;               // the package's last byte flipped
  bool wrong_size = false;                 // one byte more than announced
  bool expired = false;                    // the release expired an hour ago
  bool downgraded = false;                 // version 0.0.1 (sequence still rising)
  bool second_differs = false;             // every other /v1/update announces sequence + 1
  std::chrono::milliseconds slow_body{0};  // the package trickles in over this long

  friend bool operator==(const ReleaseFaults&, const ReleaseFaults&) = default;
};

struct PublishedRelease {
  std::string product = "vpn";
  std::string version;
  std::uint64_t sequence = 1;
  std::chrono::hours valid_for{24 * 30};
  std::string package;  // the package's bytes
};

class ReleasePublisher {
 public:
  ReleasePublisher(SigningKey key, std::shared_ptr<const Clock> clock)
      : key_(std::move(key)), clock_(std::move(clock)) {}

  // Publishes `release` (replacing the one before); withdraw() publishes
  // none (/v1/update answers 404).
  void publish(PublishedRelease release);
  void withdraw();
  void setFaults(ReleaseFaults faults);

  [[nodiscard]] Result<std::string> publicKeyBase64() const { return key_.publicKeyBase64(); }
  // The signed release as /v1/update answers it now (without faults).
  [[nodiscard]] Result<std::string> releaseJSON() const;

  HttpServerReply serveUpdate();
  HttpServerReply serveArtifact(std::string_view sha256);

 private:
  Result<std::string> encodeLocked(bool differ) const;

  const SigningKey key_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::optional<PublishedRelease> release_;
  std::string sha256_;
  ReleaseFaults faults_;
  std::uint64_t updates_served_ = 0;
};

}  // namespace veraro::testbed
