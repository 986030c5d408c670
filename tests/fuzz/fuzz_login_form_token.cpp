// The form token of the issuer's login and verification-code pages.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "identity/form_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  // The first byte's parity picks the form action: even gives "/login", odd "/security/challenge".
  const std::string_view action = input.byte() % 2 == 0 ? "/login" : "/security/challenge";
  const std::string_view page = fuzz::asText(input.rest());
  // Both outcomes are checked: a token must lie within the form-token size bounds, and a refusal
  // must carry Code::IdentityLogin.
  if (auto token = identity::loginFormToken(page, action)) {
    fuzz::require(token->size() >= identity::kMinFormTokenBytes &&
                      token->size() <= identity::kMaxFormTokenBytes,
                  "a form token has 16..512 bytes");
  } else {
    fuzz::require(token.error().code() == Code::IdentityLogin, "a refused page is a login failure");
  }
  return 0;
}
