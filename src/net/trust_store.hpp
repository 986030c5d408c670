#pragma once

// The operating system's trusted root certificates, for TLS peers that are
// checked against the system trust store.

#include <openssl/types.h>

#include "base/error.hpp"

namespace veraro::net {

// Adds the system's trusted root certificates to `store`.
Status loadSystemTrustAnchors(X509_STORE* store);

}  // namespace veraro::net
