#pragma once

// Owning handles for OpenSSL objects: each type freed by its own function,
// so that handles can be held in std::unique_ptr. The common ones are named
// here once; a rare one is `OpenSSLPtr<X509_REQ, X509_REQ_free>` in place.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace veraro {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};

template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<Free>>;

// BIO_free_all frees a single BIO as BIO_free does, and a chain as a whole.
using BioPtr = OpenSSLPtr<BIO, BIO_free_all>;
using BignumPtr = OpenSSLPtr<BIGNUM, BN_free>;
using CipherCtxPtr = OpenSSLPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtxPtr = OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509ReqPtr = OpenSSLPtr<X509_REQ, X509_REQ_free>;

// Text and bytes that OpenSSL allocated for the caller.
using OpenSSLText = std::unique_ptr<char, OpenSSLDeleter<[](char* p) { OPENSSL_free(p); }>>;
using OpenSSLBytes =
    std::unique_ptr<unsigned char, OpenSSLDeleter<[](unsigned char* p) { OPENSSL_free(p); }>>;

}  // namespace veraro
