#pragma once

// The access-profile signing key of the fuzz targets and their seeds: a
// fixed Ed25519 key, so that inputs found in one run still verify in the
// next. Used for nothing else.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/access.hpp"
#include "access/access_label.hpp"
#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"
#include "base/time.hpp"
#include "support/fake_clock.hpp"

namespace veraro::fuzz {

inline constexpr std::string_view kFuzzKeyId = "veraro-fuzz-2026-k1";
inline constexpr std::string_view kFuzzChannel = "fuzz";
// Inside the validity of the seeds' profiles and CA.
inline constexpr std::string_view kFuzzNow = "2026-06-01T00:00:00Z";

struct FuzzKey {
  PkeyPtr key;
  std::string public_base64;

  static const FuzzKey& get() {
    static const FuzzKey instance = make();
    return instance;
  }

  // The signature over the label, the key id, a zero byte and the payload.
  [[nodiscard]] std::optional<Bytes> sign(std::string_view payload) const {
    Bytes message(kAccessSigningLabel.begin(), kAccessSigningLabel.end());
    message.insert(message.end(), kFuzzKeyId.begin(), kFuzzKeyId.end());
    message.push_back(0);
    message.insert(message.end(), payload.begin(), payload.end());
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Bytes signature(64);
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
      return std::nullopt;
    }
    signature.resize(length);
    return signature;
  }

  // The envelope file over `payload`.
  [[nodiscard]] std::string envelope(std::string_view payload) const {
    const auto signature = sign(payload).value_or(Bytes{});
    return R"({"key_id":")" + std::string(kFuzzKeyId) + R"(","payload":")" +
           base64Encode(asBytes(payload)) + R"(","signature":")" + base64Encode(signature) +
           R"("})";
  }

  [[nodiscard]] AccessTrust trust() const {
    const Time now = *parseRFC3339(kFuzzNow);
    return AccessTrust{public_base64, std::string(kFuzzKeyId), std::string(kFuzzChannel),
                       std::make_shared<testing::FakeClock>(now.toSystem())};
  }

 private:
  static FuzzKey make() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
      seed[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
    }
    FuzzKey made;
    made.key.reset(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<std::uint8_t, 32> raw{};
    std::size_t length = raw.size();
    if (made.key && EVP_PKEY_get_raw_public_key(made.key.get(), raw.data(), &length) == 1) {
      made.public_base64 = base64Encode(std::span(raw.data(), length));
    }
    return made;
  }
};

}  // namespace veraro::fuzz
