#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace veraro {

// Protection of small secrets at rest, bound to the account of the calling
// process and to `entropy`: what one account protected under one entropy
// only that account can open, and only with the same entropy. On Windows this
// is the data-protection API; on Linux a per-account key file.
// What PasswordCrypt::crypt does with its data.
enum class CryptDirection { Protect, Unprotect };

class PasswordCrypt {
 public:
  virtual ~PasswordCrypt() = default;

  // Protects `data`, or with CryptDirection::Unprotect opens what crypt
  // protected. The caller checks sizes first (see passwordCrypt in
  // config/secrets.hpp). Every failure is Code::Config. Opened bytes are the
  // caller's to zero.
  virtual Result<Bytes> crypt(std::span<const std::uint8_t> data,
                              std::span<const std::uint8_t> entropy, CryptDirection direction) = 0;
};

// The platform's implementation, for the executables to pass in.
std::unique_ptr<PasswordCrypt> makeSystemPasswordCrypt();

}  // namespace veraro
