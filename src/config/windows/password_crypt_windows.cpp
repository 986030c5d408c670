// Secrets at rest through the Windows data-protection API: bound to the
// calling Windows account (never to the machine) and to the entropy.

#include <windows.h>
// wincrypt.h needs the definitions of windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <climits>
#include <memory>

#include "base/secret.hpp"
#include "config/password_crypt.hpp"

namespace veraro {
namespace {

class WindowsPasswordCrypt final : public PasswordCrypt {
 public:
  Result<Bytes> crypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                      CryptDirection direction) override {
    if (data.size() > ULONG_MAX || entropy.size() > ULONG_MAX) {
      return fail(Code::Config, "secret: data too large");
    }
    // The API takes non-const pointers but reads these buffers only.
    DATA_BLOB input{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB optional_entropy{static_cast<DWORD>(entropy.size()),
                               const_cast<BYTE*>(entropy.data())};
    DATA_BLOB output{0, nullptr};
    const bool unprotect = direction == CryptDirection::Unprotect;
    const BOOL ok = unprotect ? CryptUnprotectData(&input, nullptr, &optional_entropy, nullptr,
                                                   nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)
                              : CryptProtectData(&input, nullptr, &optional_entropy, nullptr,
                                                 nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output);
    if (!ok) {
      const DWORD error = GetLastError();
      return fail(Error(Code::Config, "secret")
                      .wrap(Error::fromWindows(
                          unprotect ? "CryptUnprotectData" : "CryptProtectData", error)));
    }
    Bytes out(output.pbData, output.pbData + output.cbData);
    SecureZeroMemory(output.pbData, output.cbData);
    LocalFree(output.pbData);
    return out;
  }
};

}  // namespace

std::unique_ptr<PasswordCrypt> makeSystemPasswordCrypt() {
  return std::make_unique<WindowsPasswordCrypt>();
}

}  // namespace veraro
