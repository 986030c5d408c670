#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veraro::identity {

inline constexpr std::size_t kMinFormTokenBytes = 16;
inline constexpr std::size_t kMaxFormTokenBytes = 512;

// The anti-forgery token of the one form on `page` that posts to `action`:
// the form element whose action attribute is exactly `action` and whose
// method is "post" in any letter case, and inside it the one hidden input
// named "_csrf". An attribute written twice on one element counts as absent.
// Code::IdentityLogin unless there is exactly one such form, exactly one such
// input and its value has 16..512 bytes.
Result<std::string> loginFormToken(std::string_view page, std::string_view action);

}  // namespace veraro::identity
