/*
 * Wipes memory through OPENSSL_cleanse, skipping a null or empty range.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

namespace veraro {

void secureZero(void* data, std::size_t size) {
  if (data != nullptr && size != 0) {
    OPENSSL_cleanse(data, size);
  }
}

}  // namespace veraro
