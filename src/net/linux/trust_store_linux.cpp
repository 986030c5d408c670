// The system trust store on Linux: OpenSSL's default certificate file and
// directory (the distribution's CA bundle).

#include <openssl/x509_vfy.h>

#include "net/trust_store.hpp"

namespace veraro::net {

Status loadSystemTrustAnchors(X509_STORE* store) {
  if (X509_STORE_set_default_paths(store) != 1) {
    return fail(Error::fromOpenSSL("load the system trust store"));
  }
  return {};
}

}  // namespace veraro::net
