// The token endpoint's reply.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "identity/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  auto response = identity::parseTokenResponse(fuzz::asText({data, size}));
  // Any refused reply must carry Code::IdentityLogin. A reply that parses is not checked further.
  if (!response) {
    fuzz::require(response.error().code() == Code::IdentityLogin,
                  "a refused token response is a login failure");
  }
  return 0;
}
