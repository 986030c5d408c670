/*
 * Converts bytes to and from standard Base64, unpadded URL-safe Base64 and hexadecimal. Standard
 * encoding goes through OpenSSL in chunks, and the URL-safe encoder rewrites that output. Both
 * Base64 decoders share one strict digit decoder, which reads a lookup table built at compile time
 * for each alphabet. Every decoder returns nullopt instead of partial output on bad input.
 */
#include "base/encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"

namespace veraro {

namespace {

constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandard =
    makeTable("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr DecodeTable kUrlSafe =
    makeTable("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

// Decodes unpadded Base64 digits. A trailing group of 2 or 3 digits carries
// 1 or 2 bytes; the bits it does not use must be zero so that each byte
// string has exactly one encoding.
std::optional<Bytes> decodeDigits(std::string_view digits, const DecodeTable& table) {
  // A lone digit in the last group gives only 6 bits, too few for a byte, so lengths such as 5 or
  // 9 fail.
  if (digits.size() % 4 == 1) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : digits) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kInvalid) {
      return std::nullopt;
    }
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      // Only the bits not yet emitted are kept. Example: "QQ" builds 16<<6|16 = 1040 over 12 bits,
      // emits 1040>>4 = 65, and keeps 1040&15 = 0.
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock takes an int length, so large inputs go in whole groups.
  constexpr std::size_t kChunk = 3 * 16384;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // The extra byte holds the NUL that EVP_EncodeBlock writes after the digits; its return value
  // counts only the digits.
  std::array<unsigned char, kChunk / 3 * 4 + 1> buffer{};
  // Every chunk but the last is a multiple of 3 bytes, so padding can appear only at the very end
  // of the output.
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, data.size() - at);
    const int written = EVP_EncodeBlock(buffer.data(), data.data() + at, static_cast<int>(length));
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text, LineBreaks breaks) {
  std::string compact;
  if (breaks == LineBreaks::Skip) {
    compact.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') {
        compact.push_back(c);
      }
    }
    text = compact;
  }
  // Padded Base64 comes in whole groups of 4; empty text passes and decodes to empty bytes.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t padding = 0;
  // At most two trailing "=" are counted, so "QQ==" leaves "QQ" for the digit decoder.
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // Any other "=" (in the middle, or a third one) is not a digit and fails.
  return decodeDigits(text.substr(0, text.size() - padding), kStandard);
}

std::string base64UrlEncode(std::span<const std::uint8_t> data) {
  std::string out = base64Encode(data);
  while (!out.empty() && out.back() == '=') {
    out.pop_back();
  }
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
  // Any "=" fails because it is not in the URL-safe table; any length is accepted unless it leaves
  // a single tail digit.
  return decodeDigits(text, kUrlSafe);
}

std::string hexEncode(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigitValue(text[i]);
    const int low = hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

bool isLowerHex(std::string_view text, std::size_t bytes) {
  // Both tests are needed because division truncates: with bytes 2, a 5-character text passes the
  // first and fails the second.
  if (text.size() / 2 != bytes || text.size() % 2 != 0) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace veraro
