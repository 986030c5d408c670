// The system trust store on Windows: the certificates of the ROOT system
// store less those of the Disallowed store, copied into OpenSSL's store.

#include <windows.h>
// wincrypt.h needs the definitions of windows.h first, and OpenSSL's headers
// must follow it: they undefine the names wincrypt.h takes from them.
#include <wincrypt.h>
//
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <utility>
#include <vector>

#include "net/trust_store.hpp"

namespace veraro::net {
namespace {

// The encoded certificates of the system store `name` as the current user
// sees it (the machine's certificates of that store included).
Result<std::vector<EncodedCertificate>> systemStoreCertificates(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  HCERTSTORE store = ::CertOpenSystemStoreW(0, wide.c_str());
  if (store == nullptr) {
    return fail(Error::fromWindows("CertOpenSystemStoreW " + name, ::GetLastError()));
  }
  std::vector<EncodedCertificate> certificates;
  PCCERT_CONTEXT certificate = nullptr;
  while ((certificate = ::CertEnumCertificatesInStore(store, certificate)) != nullptr) {
    certificates.emplace_back(certificate->pbCertEncoded,
                              certificate->pbCertEncoded + certificate->cbCertEncoded);
  }
  ::CertCloseStore(store, 0);
  return certificates;
}

}  // namespace

Status loadSystemTrustAnchors(X509_STORE* store) {
  auto roots = systemStoreCertificates("ROOT");
  if (!roots) {
    return fail(roots.error());
  }
  // Without the list of distrusted certificates, trusting the roots would
  // let in what the machine refuses.
  auto distrusted = systemStoreCertificates("Disallowed");
  if (!distrusted) {
    return fail(distrusted.error());
  }
  int added = 0;
  for (const EncodedCertificate& anchor : trustAnchorsWithout(std::move(*roots), *distrusted)) {
    const unsigned char* der = anchor.data();
    X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(anchor.size()));
    if (parsed == nullptr) {
      // A certificate OpenSSL cannot read cannot anchor a chain it builds.
      continue;
    }
    if (X509_STORE_add_cert(store, parsed) == 1) {
      ++added;
    }
    X509_free(parsed);
  }
  ERR_clear_error();
  if (added == 0) {
    return fail(Error::plain("the system trust store holds no usable certificate"));
  }
  return {};
}

}  // namespace veraro::net
