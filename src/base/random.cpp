/*
 * Draws cryptographic random bytes from OpenSSL's RAND_bytes and turns them into hex; randomHex
 * fills a buffer through randomBytes, passes on its failure, and encodes the bytes.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/encoding.hpp"

namespace veraro {

Status randomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length.
  constexpr std::size_t kChunk = INT_MAX;
  // The request is split into pieces of at most INT_MAX bytes; an empty span makes no call and
  // succeeds.
  for (std::size_t at = 0; at < out.size(); at += kChunk) {
    const std::size_t length = std::min(kChunk, out.size() - at);
    if (RAND_bytes(out.data() + at, static_cast<int>(length)) != 1) {
      return fail(Error::fromOpenSSL("random bytes"));
    }
  }
  return {};
}

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (auto filled = randomBytes(raw); !filled) {
    return fail(filled.error());
  }
  return hexEncode(raw);
}

}  // namespace veraro
