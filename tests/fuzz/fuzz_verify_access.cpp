// Access profile verification on arbitrary file bytes, and on arbitrary
// payloads signed with the fuzz key so that the checks behind the signature
// are reached too. The first byte picks the way: bit 0 set signs the rest as
// a payload, bit 1 set checks the validity times.

#include <cstddef>
#include <cstdint>

#include "access/access.hpp"
#include "fuzz_access_key.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::uint8_t mode = input.byte();
  const bool sign = (mode & 1U) != 0;
  const ValidityTime checkTime = (mode & 2U) != 0 ? ValidityTime::Checked : ValidityTime::Ignored;
  const auto& key = fuzz::FuzzKey::get();
  const std::string_view rest = fuzz::asText(input.rest());
  if (sign && rest.size() > kAccessPayloadLimit) {
    return 0;
  }
  const std::string file = sign ? key.envelope(rest) : std::string(rest);
  const auto verified = verifyAccess(file, checkTime, key.trust());
  if (verified) {
    // What verifies names servers that pass the endpoint rule.
    fuzz::require(endpoint(verified->gateway).has_value(),
                  "a verified gateway passes the endpoint rule");
    fuzz::require(verified->sequence != 0, "a verified profile has a sequence");
  } else {
    fuzz::require(verified.error().is(Code::Trust), "verification fails with the trust code");
  }
  return 0;
}
