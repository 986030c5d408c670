#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "config/password_crypt.hpp"

namespace veraro::testing {

// A reversible stand-in for the system's secret protection. Output:
// 8-byte tag of (account, entropy) || data XOR a keystream of the same.
// Opening checks the tag, so another account or another entropy fails like
// the real thing. Not secure; for tests only.
class FakePasswordCrypt final : public PasswordCrypt {
 public:
  explicit FakePasswordCrypt(std::string account = "user") : account_(std::move(account)) {}

  // The next calls fail with this error (kept until reset).
  std::optional<Error> failure;
  int calls = 0;
  Bytes last_entropy;

  Result<Bytes> crypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                      CryptDirection direction) override {
    ++calls;
    last_entropy.assign(entropy.begin(), entropy.end());
    if (failure) {
      return std::unexpected(*failure);
    }
    std::uint64_t seed = 1469598103934665603ull;  // FNV-1a over account and entropy
    auto mix = [&](std::uint8_t byte) {
      seed ^= byte;
      seed *= 1099511628211ull;
    };
    for (char c : account_) {
      mix(static_cast<std::uint8_t>(c));
    }
    mix(0);
    for (std::uint8_t b : entropy) {
      mix(b);
    }
    Bytes tag(8);
    for (std::size_t i = 0; i < tag.size(); ++i) {
      tag[i] = static_cast<std::uint8_t>(seed >> (8 * i));
    }
    auto keystream = [seed](std::size_t i) {
      return static_cast<std::uint8_t>((seed >> (8 * (i % 8))) + i * 31);
    };
    if (direction == CryptDirection::Protect) {
      Bytes out = tag;
      for (std::size_t i = 0; i < data.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(data[i] ^ keystream(i)));
      }
      return out;
    }
    if (data.size() < tag.size() || !std::equal(tag.begin(), tag.end(), data.begin())) {
      return std::unexpected(Error(Code::Config, "fake secret: wrong account or entropy"));
    }
    Bytes out;
    for (std::size_t i = tag.size(); i < data.size(); ++i) {
      out.push_back(static_cast<std::uint8_t>(data[i] ^ keystream(i - tag.size())));
    }
    return out;
  }

 private:
  std::string account_;
};

}  // namespace veraro::testing
