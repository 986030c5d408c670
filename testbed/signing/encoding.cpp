/*
 * Implements the fixture encodings on top of OpenSSL's EVP Base64 block routines and one-shot
 * digest, and splits UTC timestamps with the C++20 calendar types. Each function stands alone and
 * keeps no state.
 */
#include "signing/encoding.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

namespace veraro::testbed {

std::string base64(std::span<const std::uint8_t> data) {
  // Four characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock appends;
  // for 5 bytes that is 4*2+1 = 9, then resized to the 8 written.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                      static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<Bytes> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  // Three bytes per 4-character group, plus one spare.
  Bytes data(text.size() / 4 * 3 + 1);
  // EVP_DecodeBlock tolerates surrounding white space and keeps the padding
  // as zero bytes; refuse the former and drop the latter.
  if (text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const int written =
      EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) {
    return std::nullopt;
  }
  // The count includes padding as zero bytes: "QQ==" decodes to 3, and dropping 2 leaves the
  // single byte.
  std::size_t size = static_cast<std::size_t>(written);
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  data.resize(size);
  return data;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    // A failed digest yields an empty string rather than an error.
    return {};
  }
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: 0xa5 becomes "a5".
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0f]);
  }
  return text;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  // Flooring to days keeps the time of day non-negative even before the epoch.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  std::array<char, 32> text{};
  const int written = std::snprintf(
      text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  // Twenty characters for any four-digit year.
  return std::string(text.data(), static_cast<std::size_t>(written));
}

}  // namespace veraro::testbed
