#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace veraro {

// Fills `out` from the cryptographic random source.
Status randomBytes(std::span<std::uint8_t> out);
// `bytes` random bytes as lower-case hex (for temporary names and ids).
Result<std::string> randomHex(std::size_t bytes);

}  // namespace veraro
