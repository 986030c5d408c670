#pragma once

// Signed access profiles made at run time with a fresh key pair and CA, and
// a scratch directory to write them to.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "access/access.hpp"
#include "base/time.hpp"
#include "signing/access.hpp"
#include "signing/certificates.hpp"
#include "signing/keys.hpp"
#include "support/fake_clock.hpp"

namespace veraro::test {

using Clock = std::chrono::system_clock;

// Whole seconds, as profiles carry them.
inline Clock::time_point secondsNow() {
  return std::chrono::floor<std::chrono::seconds>(Clock::now());
}

// A directory removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = Clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            ("veraro-access-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One signing key, one CA and the trust that accepts what they sign.
struct AccessSigner {
  static constexpr std::string_view kKeyId = "veraro-tst-2026-k02";
  static constexpr std::string_view kChannel = "test";

  testbed::SigningKey key;
  testbed::Certificate ca;
  Clock::time_point now;

  static AccessSigner create() {
    auto key = testbed::SigningKey::generate();
    EXPECT_TRUE(key.has_value());
    auto ca = testbed::createCertificateAuthority();
    EXPECT_TRUE(ca.has_value());
    return AccessSigner{std::move(*key), std::move(*ca), secondsNow()};
  }

  // Verifies with this key, on a clock standing at `at` (default: `now`).
  [[nodiscard]] AccessTrust trust(std::optional<Clock::time_point> at = std::nullopt) const {
    return AccessTrust{*key.publicKeyBase64(), std::string(kKeyId), std::string(kChannel),
                       std::make_shared<testing::FakeClock>(at.value_or(now))};
  }

  // A profile valid from an hour before `now` for 30 days.
  [[nodiscard]] testbed::AccessProfileFields profile() const {
    auto fields = testbed::sampleAccessProfile(ca, now);
    fields.channel = std::string(kChannel);
    return fields;
  }

  [[nodiscard]] std::string payload(const testbed::AccessProfileFields& fields) const {
    return *testbed::accessProfilePayload(fields);
  }

  // The envelope file over any payload bytes.
  [[nodiscard]] std::string sign(std::string_view payloadText,
                                 std::string_view keyId = kKeyId) const {
    auto envelope = testbed::signAccessEnvelope(key, keyId, payloadText);
    EXPECT_TRUE(envelope.has_value());
    return envelope.value_or(std::string());
  }

  [[nodiscard]] std::string sign(const testbed::AccessProfileFields& fields) const {
    return sign(payload(fields));
  }
};

}  // namespace veraro::test
