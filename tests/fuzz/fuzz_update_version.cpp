// The three-part release version: two versions split from the input by its
// first byte; the order must be a total order over the valid ones.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::size_t split = input.byte();
  const std::string_view rest = fuzz::asText(input.rest());
  const std::string_view a = rest.substr(0, std::min(split, rest.size()));
  const std::string_view b = rest.substr(std::min(split, rest.size()));
  const auto ab = compareVersion(a, b);
  fuzz::require(ab.has_value() == (isValidVersion(a) && isValidVersion(b)),
                "versions compare exactly when both are valid");
  if (!ab) {
    fuzz::require(ab.error().code() == Code::Trust, "a malformed version is update_trust_failed");
    return 0;
  }
  const auto ba = compareVersion(b, a);
  fuzz::require(ba && *ba == -*ab, "the order is antisymmetric");
  fuzz::require((*ab == 0) == (a == b), "equal versions are equal texts");
  fuzz::require(*compareVersion(a, a) == 0, "the order is reflexive");
  return 0;
}
