#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veraro {

// The shared error catalogue. Callers compare failures by code, never by text.
// `None` marks an error that carries no catalogue code of its own (a plain
// system or library failure); it can still wrap catalogue errors.
enum class Code : std::uint8_t {
  None = 0,
  IdentityLogin,     // kiv_identity_login_failed
  IdentityPassword,  // kiv_identity_password_failed
  IdentityMFA,       // kiv_identity_verification_code_required
  InitialPassword,   // kiv_identity_initial_password_required
  Config,            // invalid_configuration
  Auth,              // authentication_required
  NoRelease,         // no_release_published
  Trust,             // update_trust_failed
  Recovery,          // update_needs_recovery
  NetworkRecovery,   // network_needs_recovery
  UpdateBusy,        // update_busy
  Denied,            // request_denied
  Quota,             // quota_unavailable
  DeviceLimit,       // device_limit
  Windows,           // windows_required
  Driver,            // verified_driver_required
  Unavailable,       // gateway_unavailable
};

// The catalogue word of a code ("invalid_configuration"); empty for None.
std::string_view codeText(Code code);

// Where a system cause came from, so that the number can be printed and
// compared meaningfully.
enum class SysDomain : std::uint8_t { None, Errno, Windows, OpenSSL };

// A failure value: one catalogue code (or None), a short text, an optional
// system code, and any number of joined causes. Copies are cheap: causes are
// shared and immutable.
class Error {
 public:
  explicit Error(Code code) : code_(code) {}
  Error(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}

  // A plain failure with no catalogue code.
  static Error plain(std::string detail) { return Error(Code::None, std::move(detail)); }
  // A system failure: `what` names the step ("open /x"), `value` the errno.
  static Error fromErrno(std::string what, int value);
  // A Windows failure: `what` names the step, `value` the Win32 error code.
  static Error fromWindows(std::string what, std::uint32_t value);
  // The most recent OpenSSL failure, drained from the thread's error queue.
  static Error fromOpenSSL(std::string what);

  // Returns a copy of this error with `cause` joined to its causes.
  [[nodiscard]] Error wrap(Error cause) const&;
  [[nodiscard]] Error wrap(Error cause) &&;

  // True when this error or any error in its cause chain carries `code`.
  [[nodiscard]] bool is(Code code) const;

  [[nodiscard]] Code code() const { return code_; }
  // The first catalogue code found walking this error and its causes
  // depth-first; None when the whole chain has none.
  [[nodiscard]] Code firstCode() const;
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] SysDomain sysDomain() const { return domain_; }
  [[nodiscard]] std::int64_t sysCode() const { return sys_code_; }
  [[nodiscard]] const std::vector<Error>& causes() const;

  // One line for logs and diagnostics: "code: detail: cause; cause".
  // Never contains secrets because errors are never built from them.
  [[nodiscard]] std::string text() const;

 private:
  Code code_ = Code::None;
  SysDomain domain_ = SysDomain::None;
  std::int64_t sys_code_ = 0;
  std::string detail_;
  std::shared_ptr<const std::vector<Error>> causes_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Code code) {
  return std::unexpected(Error(code));
}
inline std::unexpected<Error> fail(Code code, std::string detail) {
  return std::unexpected(Error(code, std::move(detail)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace veraro
