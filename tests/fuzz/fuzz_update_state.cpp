// update-state.json as the updater reads it back: strict decoding within
// its size limit, then the stored form written again.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "json_round_trip.hpp"
#include "update/update_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  const std::string_view text = fuzz::asText({data, size});
  fuzz::readsAsTheLibrary(text);
  const auto state = decodeUpdateState(text);
  if (!state) {
    fuzz::require(state.error().code() == Code::Recovery,
                  "every refusal of a stored state is update_needs_recovery");
    return 0;
  }
  (void)persistedPhase(state->phase);
  (void)phaseTextOfWord(state->phase);
  if (state->before_install) {
    (void)validObservation(*state->before_install);
  }
  const std::string encoded = encodeUpdateState(*state);
  if (encoded.size() > kUpdateStateLimit) {
    return 0;  // members left out of the text are written back
  }
  const auto again = decodeUpdateState(encoded);
  fuzz::require(again.has_value(), "a stored state reads back");
  fuzz::require(encodeUpdateState(*again) == encoded, "the stored form is stable");
  return 0;
}
