// The issuer's discovery document and its token response.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "identity/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  if (auto endpoints = identity::parseDiscovery(text, "https://id.example")) {
    fuzz::require(!endpoints->authorization_endpoint.empty() &&
                      !endpoints->token_endpoint.empty() && !endpoints->jwks_uri.empty(),
                  "a discovery document names every endpoint");
    // The issuer returned may differ from the one requested only by a single trailing slash; any
    // other difference breaks the requirement.
    fuzz::require(
        endpoints->issuer == "https://id.example" || endpoints->issuer == "https://id.example/",
        "a discovery document names the issuer asked for");
  }
  return 0;
}
