/*
 * Gives updater tests a release key, a gateway and an installer that share the release's metadata
 * and package. A test signs metadata with ReleaseKey, stores the SignedRelease in
 * FakeUpdateGateway::release (or queues several in later_releases), and puts the package bytes in
 * `package`. download() streams those bytes to the caller's sink in blocks, up to the caller's
 * limit. FakeInstaller records each install and, on success, makes observe() report the installed
 * version. Each fake guards its state with its own public `mu`, and tests read the counters and
 * records afterwards.
 */
#pragma once

// Fakes of the updater's seams: a gateway that publishes one signed release
// and serves its package, a package installer that records its calls and
// answers as told, and the release key that signs for them.

#include <openssl/evp.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"
#include "update/package_installer.hpp"
#include "update/update_gateway.hpp"

namespace veraro::testing {

// An Ed25519 release key made for the test.
class ReleaseKey {
 public:
  // Each instance generates a fresh key. Construction throws if OpenSSL cannot make one, so a test
  // never runs without a signing key.
  ReleaseKey() {
    EVP_PKEY* key = nullptr;
    OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      throw std::runtime_error("no Ed25519 key");
    }
    // key_ takes ownership only after keygen succeeded; the context is freed when `ctx` leaves
    // scope.
    key_.reset(key);
  }

  [[nodiscard]] std::string publicKeyBase64() const {
    // An Ed25519 public key is 32 bytes; `size` is passed in as the buffer length and set to the
    // length written.
    Bytes raw(32);
    std::size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
    return base64Encode(raw);
  }

  [[nodiscard]] std::string signBytes(std::string_view message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // An Ed25519 signature is 64 bytes. Ed25519 signs in one shot, so no digest is named and the
    // whole message goes to one EVP_DigestSign call.
    Bytes signature(64);
    std::size_t size = signature.size();
    const auto bytes = asBytes(message);
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("Ed25519 signing failed");
    }
    return base64Encode(signature);
  }

  // The signature covers encodeReleaseMetadata's bytes at signing time. Metadata changed after
  // signing no longer matches its signature.
  [[nodiscard]] SignedRelease sign(const ReleaseMetadata& metadata) const {
    return SignedRelease{metadata, signBytes(encodeReleaseMetadata(metadata))};
  }

 private:
  PkeyPtr key_;
};

inline std::string sha256Hex(std::string_view bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  // EVP_Digest sets `size` to 32 for SHA-256, so only those bytes of the larger array are
  // hex-encoded.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &size, EVP_sha256(), nullptr);
  return hexEncode(std::span<const std::uint8_t>(md.data(), size));
}

class FakeUpdateGateway final : public UpdateGateway {
 public:
  explicit FakeUpdateGateway(Config config) : config_(std::move(config)) {}

  [[nodiscard]] const Config& config() const override { return config_; }

  // Each call is counted. Queued answers come first, in order, then `release` every time. With
  // later_releases {A, B} and release C, the fetches return A, B, C, C.
  Result<SignedRelease> fetchRelease(const Context& /*ctx*/) override {
    std::lock_guard lock(mu);
    ++fetches;
    if (!later_releases.empty()) {
      auto next = later_releases.front();
      later_releases.pop_front();
      return next;
    }
    return release;
  }

  Result<DownloadEnd> download(const Context& /*ctx*/, std::string_view sha256, std::uint64_t limit,
                               const DownloadSink& sink) override {
    // The body is copied under the lock, so during_download and the sink run without `mu` held and
    // may themselves lock it to change the gateway.
    std::string body;
    {
      std::lock_guard lock(mu);
      ++downloads;
      requested = std::string(sha256);
      if (download_error) {
        return fail(*download_error);
      }
      body = package;
    }
    if (during_download) {
      during_download();
    }
    std::string_view rest = body;
    std::uint64_t sent = 0;
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest.size(), kDownloadBlock);
      // The block that would pass the limit is cut to the bytes still allowed, then OverLimit is
      // returned. With 8-byte blocks, a 25-byte body and limit 10: 8 bytes go out, then 2, then
      // OverLimit. A body exactly at the limit completes.
      if (sent + n > limit) {
        if (auto ok = sink(asBytes(rest.substr(0, static_cast<std::size_t>(limit - sent)))); !ok) {
          return fail(ok.error());
        }
        return DownloadEnd::OverLimit;
      }
      // A failing sink ends the download with the sink's error. An empty body calls the sink never
      // and completes.
      if (auto ok = sink(asBytes(rest.substr(0, n))); !ok) {
        return fail(ok.error());
      }
      sent += n;
      rest.remove_prefix(n);
    }
    return DownloadEnd::Complete;
  }

  std::mutex mu;
  Config config_;
  // Fetches fail with NoRelease until a test sets a release.
  Result<SignedRelease> release = std::unexpected(Error(Code::NoRelease));
  // Answers of the next fetches, before `release` again.
  std::deque<Result<SignedRelease>> later_releases;
  std::string package;
  std::optional<Error> download_error;
  std::function<void()> during_download;
  int fetches = 0;
  int downloads = 0;
  std::string requested;
};

class FakeInstaller final : public PackageInstaller {
 public:
  Result<InstallOutcome> install(const Context& /*ctx*/, const std::filesystem::path& package,
                                 const ReleaseMetadata& metadata) override {
    std::lock_guard lock(mu);
    installed_packages.push_back(package);
    // Notes whether the file was on disk when install ran, so a test can check it was handed an
    // existing package.
    package_existed = std::filesystem::exists(package);
    if (install_error) {
      return fail(*install_error);
    }
    // Only a successful install moves the observed version, so a later observe() reports the
    // version just installed; the rest of the observation stays as set.
    observation.version = metadata.version;
    return outcome;
  }

  [[nodiscard]] bool canObserve() const override { return can_observe; }

  Result<InstallationObservation> observe(const Context& /*ctx*/) override {
    std::lock_guard lock(mu);
    ++observations;
    if (observe_error) {
      return fail(*observe_error);
    }
    return observation;
  }

  std::mutex mu;
  bool can_observe = true;
  InstallationObservation observation{"1.0.0", "boot-1"};
  InstallOutcome outcome = InstallOutcome::Installed;
  std::optional<Error> install_error;
  std::optional<Error> observe_error;
  std::vector<std::filesystem::path> installed_packages;
  bool package_existed = false;
  int observations = 0;
};

}  // namespace veraro::testing
