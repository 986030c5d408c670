#pragma once

#include <memory>

namespace veraro {

// Frees an OpenSSL object with its own free function, so that handles can be
// held in std::unique_ptr: `OpenSSLPtr<X509, X509_free>`.
template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};

template <class T, auto Free>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter<Free>>;

}  // namespace veraro
