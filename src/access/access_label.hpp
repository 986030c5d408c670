#pragma once

#include <string_view>

namespace veraro {

// Prefixed to the bytes an access-profile signature covers, so that such a
// signature can never be mistaken for a signature over other data. Sixteen
// printable characters and the terminating zero byte, 17 bytes in all. The
// verifier and the testbed signing tool both use this one definition.
inline constexpr std::string_view kAccessSigningLabel{"VERARO-ACCESS-V1\0", 17};

}  // namespace veraro
