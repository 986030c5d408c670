#pragma once

// The operating system's trusted root certificates, for TLS peers that are
// checked against the system trust store.

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace veraro::net {

// Adds the system's trusted root certificates to `store`.
Status loadSystemTrustAnchors(X509_STORE* store);

// One certificate as it is encoded (DER).
using EncodedCertificate = std::vector<std::uint8_t>;

// The trusted roots that may anchor a chain: `roots` without those that are
// also listed as distrusted, in their order. A certificate is the same when
// its encoding is (as its thumbprints are hashes of the encoding, this is the
// same as matching them).
std::vector<EncodedCertificate> trustAnchorsWithout(std::vector<EncodedCertificate> roots,
                                                    std::span<const EncodedCertificate> distrusted);

}  // namespace veraro::net
