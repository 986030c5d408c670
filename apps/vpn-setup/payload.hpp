#pragma once

#include <string_view>

namespace veraro {

// The payload archive linked into this executable at build time.
std::string_view setupPayload();

}  // namespace veraro
