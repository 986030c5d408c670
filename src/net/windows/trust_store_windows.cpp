// The system trust store on Windows: the certificates of the ROOT system
// store, copied into OpenSSL's store.

#include <windows.h>
// wincrypt.h needs the definitions of windows.h first, and OpenSSL's headers
// must follow it: they undefine the names wincrypt.h takes from them.
#include <wincrypt.h>
//
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/trust_store.hpp"

namespace veraro::net {

Status loadSystemTrustAnchors(X509_STORE* store) {
  HCERTSTORE system_store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) {
    return fail(Error::fromWindows("CertOpenSystemStoreW ROOT", ::GetLastError()));
  }
  int added = 0;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(system_store, certificate)) != nullptr) {
    const unsigned char* der = certificate->pbCertEncoded;
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (parsed == nullptr) {
      // A certificate OpenSSL cannot read cannot anchor a chain it builds.
      continue;
    }
    if (X509_STORE_add_cert(store, parsed) == 1) {
      ++added;
    }
    X509_free(parsed);
  }
  ::CertCloseStore(system_store, 0);
  ERR_clear_error();
  if (added == 0) {
    return fail(Error::plain("the system trust store holds no usable certificate"));
  }
  return {};
}

}  // namespace veraro::net
