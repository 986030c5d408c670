// The ID token decoder and signature check, with the key set it is checked
// against: the input is the key set, a zero byte, then the token.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "identity/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  const auto zero = text.find('\0');
  const std::string_view jwks = text.substr(0, zero);
  const std::string_view token = zero == std::string_view::npos ? "" : text.substr(zero + 1);
  // The seeds' tokens were made for this issuer, audience and nonce at a
  // time before this one.
  const identity::IdTokenExpectations expected{
      "https://id.example", "vpn-desktop", "fuzz-nonce",
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  if (auto claims = identity::verifyIdToken(token, jwks, expected, "fuzz-access-token")) {
    fuzz::require(!claims->subject.empty(), "a verified ID token has a subject");
  } else {
    fuzz::require(claims.error().code() == Code::IdentityLogin,
                  "a refused ID token is a login failure");
  }
  return 0;
}
