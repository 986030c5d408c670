#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace veraro {

// The user text for a failure: the text of the first catalogue code, in
// catalogue order, that the error is or wraps; the default text otherwise.
std::string_view message(const Error& error);
// No error: the empty text.
std::string_view message(const std::optional<Error>& error);

}  // namespace veraro
