/*
 * Publishes one client release for the testbed gateway and serves it. publish stores the package
 * and its SHA-256 hex digest. serveUpdate answers with metadata signed by key_, and serveArtifact
 * returns the package when asked for it by that digest. Every member works under mu_, and
 * encodeLocked builds and signs the metadata for both releaseJSON and serveUpdate while the lock
 * is held. setFaults switches on ReleaseFaults, which bend the metadata or the package bytes.
 */
#include "gateway/releases.hpp"

#include <openssl/evp.h>

#include <array>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "update/release.hpp"

namespace veraro::testbed {
namespace {

std::string sha256Hex(std::string_view bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr);
  return hexEncode(std::span<const std::uint8_t>(md.data(), size));
}

HttpServerReply plainStatus(unsigned status) {
  HttpServerReply reply;
  reply.status = status;
  return reply;
}

}  // namespace

std::filesystem::path releaseKeyPath() {
  // The release key file sits in the same directory as the development key.
  return developmentKeyPath().parent_path() / "release-signing-key.TEST-ONLY.pem";
}

void ReleasePublisher::publish(PublishedRelease release) {
  std::lock_guard lock(mu_);
  // The digest is computed once here; both the metadata and the artifact lookup reuse it.
  sha256_ = sha256Hex(release.package);
  release_ = std::move(release);
}

void ReleasePublisher::withdraw() {
  std::lock_guard lock(mu_);
  release_.reset();
}

void ReleasePublisher::setFaults(ReleaseFaults faults) {
  std::lock_guard lock(mu_);
  faults_ = faults;
  // Resetting the counter restarts the every-other pattern, so after setFaults the first
  // /v1/update reply is plain and the second carries sequence + 1.
  updates_served_ = 0;
}

// Needs mu_ held and release_ set. Faults change the fields before signing, so a downgraded,
// expired or differing release still carries a valid signature over what it states.
Result<std::string> ReleasePublisher::encodeLocked(bool differ) const {
  const PublishedRelease& r = *release_;
  ReleaseMetadata m;
  m.product = r.product;
  m.channel = std::string(kReleaseChannel);
  m.version = faults_.downgraded ? "0.0.1" : r.version;
  m.os = std::string(kReleaseOS);
  m.arch = std::string(kReleaseArch);
  m.sequence = r.sequence + (differ ? 1 : 0);
  const auto now = clock_->now();
  m.expires =
      Time::fromSystem(faults_.expired ? now - std::chrono::hours(1) : now + r.valid_for).utc();
  m.sha256 = sha256_;
  m.size = static_cast<std::int64_t>(r.package.size());
  auto signature = key_.sign(asBytes(encodeReleaseMetadata(m)));
  if (!signature) {
    return fail(signature.error());
  }
  return json::encodeJSON(SignedRelease{m, base64Encode(*signature)});
}

Result<std::string> ReleasePublisher::releaseJSON() const {
  std::lock_guard lock(mu_);
  if (!release_) {
    return fail(Code::NoRelease);
  }
  return encodeLocked(false);
}

HttpServerReply ReleasePublisher::serveUpdate() {
  std::lock_guard lock(mu_);
  if (!release_) {
    return plainStatus(404);
  }
  // The counter advances only while second_differs is on. Its values 0, 1, 2, 3 give plain,
  // differ, plain, differ.
  const bool differ = faults_.second_differs && (updates_served_++ % 2) == 1;
  auto text = encodeLocked(differ);
  if (!text) {
    return plainStatus(500);
  }
  HttpServerReply reply;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = std::move(*text);
  return reply;
}

HttpServerReply ReleasePublisher::serveArtifact(std::string_view sha256) {
  std::string body;
  std::chrono::milliseconds slow{0};
  {
    std::lock_guard lock(mu_);
    // The body is copied under the lock; the slow transfer below runs without the lock.
    if (!release_ || sha256 != sha256_) {
      return plainStatus(404);
    }
    body = release_->package;
    if (faults_.changed_byte && !body.empty()) {
      body.back() = static_cast<char>(body.back() ^ 0x01);
    }
    if (faults_.wrong_size) {
      body.push_back('\0');
    }
    slow = faults_.slow_body;
  }
  HttpServerReply reply;
  reply.headers.push_back({"Content-Type", "application/octet-stream"});
  if (slow <= std::chrono::milliseconds::zero()) {
    reply.body = std::move(body);
    return reply;
  }
  // The head at once, then the body in eight pieces spread over `slow`.
  reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply.close = true;
  reply.take_over = [body = std::move(body), slow](net::Stream& stream, const Context& ctx) {
    constexpr std::size_t kPieces = 8;
    // The piece size rounds up. For example, 1000 bytes over 4000 ms gives 8 writes of 125 bytes,
    // each after a 500 ms wait. An empty body writes nothing.
    const std::size_t piece = (body.size() + kPieces - 1) / kPieces;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      if (ctx.waitFor(slow / kPieces)) {
        return;
      }
      const std::string_view part = std::string_view(body).substr(at, piece);
      if (!stream.write(ctx, asBytes(part))) {
        return;
      }
    }
  };
  return reply;
}

}  // namespace veraro::testbed
