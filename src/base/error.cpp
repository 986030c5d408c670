/*
 * Builds and inspects error values. codeText maps each catalogue code to its fixed word, the from*
 * factories record a system domain and number next to a step name, and wrap joins causes into an
 * immutable shared list. is and firstCode search the error and its causes depth-first, and text
 * renders the whole tree as one line.
 */
#include "base/error.hpp"

#include <openssl/err.h>

#include <array>
#include <system_error>

namespace veraro {

std::string_view codeText(Code code) {
  switch (code) {
    case Code::None:
      return "";
    case Code::IdentityLogin:
      return "kiv_identity_login_failed";
    case Code::IdentityPassword:
      return "kiv_identity_password_failed";
    case Code::IdentityMFA:
      return "kiv_identity_verification_code_required";
    case Code::InitialPassword:
      return "kiv_identity_initial_password_required";
    case Code::Config:
      return "invalid_configuration";
    case Code::Auth:
      return "authentication_required";
    case Code::NoRelease:
      return "no_release_published";
    case Code::Trust:
      return "update_trust_failed";
    case Code::Recovery:
      return "update_needs_recovery";
    case Code::NetworkRecovery:
      return "network_needs_recovery";
    case Code::UpdateBusy:
      return "update_busy";
    case Code::Denied:
      return "request_denied";
    case Code::Quota:
      return "quota_unavailable";
    case Code::DeviceLimit:
      return "device_limit";
    case Code::Windows:
      return "windows_required";
    case Code::Driver:
      return "verified_driver_required";
    case Code::Unavailable:
      return "gateway_unavailable";
  }
  // Reached only for a value outside the named enumerators, which then prints nothing.
  return "";
}

Error Error::fromErrno(std::string what, int value) {
  Error e(Code::None, std::move(what));
  e.domain_ = SysDomain::Errno;
  e.sys_code_ = value;
  return e;
}

Error Error::fromWindows(std::string what, std::uint32_t value) {
  Error e(Code::None, std::move(what));
  e.domain_ = SysDomain::Windows;
  e.sys_code_ = value;
  return e;
}

Error Error::fromOpenSSL(std::string what) {
  Error e(Code::None, std::move(what));
  e.domain_ = SysDomain::OpenSSL;
  unsigned long last = 0;
  // The loop empties the thread's OpenSSL error queue and keeps the last code taken, the newest;
  // an empty queue leaves 0.
  while (unsigned long code = ERR_get_error()) {
    last = code;
  }
  e.sys_code_ = static_cast<std::int64_t>(last);
  return e;
}

Error Error::wrap(Error cause) const& {
  // The lvalue form works on a copy, so this error stays unchanged.
  Error copy = *this;
  return std::move(copy).wrap(std::move(cause));
}

Error Error::wrap(Error cause) && {
  // A fresh vector is built each time because the old list may be shared with other copies and is
  // held as const.
  auto joined = causes_ ? std::make_shared<std::vector<Error>>(*causes_)
                        : std::make_shared<std::vector<Error>>();
  joined->push_back(std::move(cause));
  causes_ = std::move(joined);
  return std::move(*this);
}

bool Error::is(Code code) const {
  if (code_ == code) {
    return true;
  }
  for (const Error& cause : causes()) {
    if (cause.is(code)) {
      return true;
    }
  }
  return false;
}

Code Error::firstCode() const {
  if (code_ != Code::None) {
    return code_;
  }
  for (const Error& cause : causes()) {
    if (Code found = cause.firstCode(); found != Code::None) {
      return found;
    }
  }
  return Code::None;
}

const std::vector<Error>& Error::causes() const {
  // Errors without causes get a reference to one shared empty vector.
  static const std::vector<Error> kNone;
  return causes_ ? *causes_ : kNone;
}

std::string Error::text() const {
  std::string out(codeText(code_));
  auto append = [&out](std::string_view part) {
    if (part.empty()) {
      return;
    }
    if (!out.empty()) {
      out += ": ";
    }
    out += part;
  };
  append(detail_);
  switch (domain_) {
    case SysDomain::None:
      break;
    case SysDomain::Errno:
      append(std::generic_category().message(static_cast<int>(sys_code_)));
      break;
    case SysDomain::Windows:
      append("windows error " + std::to_string(sys_code_));
      break;
    case SysDomain::OpenSSL: {
      std::array<char, 256> buf{};
      // ERR_error_string_n truncates to the buffer and always ends it with a NUL.
      ERR_error_string_n(static_cast<unsigned long>(sys_code_), buf.data(), buf.size());
      append(buf.data());
      break;
    }
  }
  // Example: Code::Config with detail "bad" wrapping a plain "x" gives "invalid_configuration: bad
  // (x)"; a second cause would add "; " and its text.
  bool first = true;
  for (const Error& cause : causes()) {
    out += first ? " (" : "; ";
    first = false;
    out += cause.text();
  }
  if (!first) {
    out += ")";
  }
  return out;
}

}  // namespace veraro
