#pragma once

// Owning handles for the OpenSSL objects the signing library works with.
// Internal to the library.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/openssl_ptr.hpp"

namespace veraro::testbed::detail {

using veraro::BignumPtr;
using veraro::BioPtr;
using veraro::MdCtxPtr;
using veraro::OpenSSLPtr;
using veraro::PkeyCtxPtr;
using veraro::PkeyPtr;
using veraro::X509Ptr;
using veraro::X509ReqPtr;
using X509ExtPtr = OpenSSLPtr<X509_EXTENSION, X509_EXTENSION_free>;
using GeneralNamesPtr = OpenSSLPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1IntegerPtr = OpenSSLPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

// The bytes written so far into a memory BIO.
inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) {
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace veraro::testbed::detail
