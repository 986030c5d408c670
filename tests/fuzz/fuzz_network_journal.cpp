// The network journal's strict reader (network.json at service start) and
// the network platform's list of changes (the network script's answer): the
// first byte picks which one the rest goes to.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "json_round_trip.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/journal/network_journal.hpp"

namespace {

using namespace veraro;

void journal(std::string_view text) {
  fuzz::readsAsTheLibrary(text);
  const auto decoded = decodeNetworkJournal(text);
  if (!decoded) {
    fuzz::require(decoded.error().code() == Code::NetworkRecovery,
                  "every refusal of a journal is network_needs_recovery");
    return;
  }
  const auto encoded = encodeNetworkJournal(*decoded);
  if (!encoded) {
    // A journal of an older build may name a gateway end the protection
    // cannot filter: it is still read, but never written again.
    if (peerEndProblem(decoded->plan)) {
      return;
    }
    // Members left out of the text are written back, and null lists and
    // canonical addresses may be longer than what was read.
    fuzz::require(text.size() > kNetworkJournalLimit - 4096,
                  "a journal read encodes unless it was near the size limit");
    return;
  }
  const auto again = decodeNetworkJournal(*encoded);
  fuzz::require(again.has_value(), "an encoded journal reads back");
  fuzz::require(*again == *decoded, "reading an encoded journal gives the same journal");
  fuzz::require(encodeNetworkJournal(*again).value() == *encoded,
                "encoding is the same the second time");
}

void mutations(std::string_view text) {
  const auto decoded = decodeNetworkMutations(text, kNetworkJournalLimit);
  if (!decoded) {
    return;
  }
  std::string encoded = "[";
  for (const NetworkMutation& mutation : *decoded) {
    encoded += (encoded.size() == 1 ? "" : ",") + json::dump(encodeMutationJSON(mutation));
  }
  encoded += "]";
  const auto again = decodeNetworkMutations(encoded, encoded.size());
  fuzz::require(again.has_value() && *again == *decoded,
                "an encoded list of changes reads back to the same list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t which = input.byte();
  const std::string_view text = fuzz::asText(input.rest());
  if ((which & 1U) == 0) {
    journal(text);
  } else {
    mutations(text);
  }
  return 0;
}
