#pragma once

// The recovery journal of the durable network transaction (network.json in
// the service's state directory) and the JSON forms of its parts. The plan
// and the change forms are also what the Windows network script is given, so
// that both sides read and write one description of the same objects.
//
// Reading is strict: at most 1 MiB, nesting at most 64, no member outside the
// record, no member named twice (names compared ignoring ASCII case, as they
// are matched), nothing after the value. Every refusal is
// Code::NetworkRecovery.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/journal/network_platform.hpp"

namespace veraro {

inline constexpr std::int64_t kNetworkJournalVersion = 1;
// The most bytes network.json may have, written or read.
inline constexpr std::size_t kNetworkJournalLimit = std::size_t{1} << 20;
inline constexpr std::size_t kMaxJournalChanges = 600;
inline constexpr std::size_t kMaxMutationKeyBytes = 512;
inline constexpr std::string_view kNetworkJournalName = "network.json";

// The journal: which plan the changes belong to, the changes in the order
// they are applied, and how many of them may be in effect.
struct NetworkJournal {
  std::int64_t version = kNetworkJournalVersion;
  IPPlan plan;
  // Written as null while there are none.
  std::vector<NetworkMutation> changes;
  // The first `pending` changes may have been applied (the last of them
  // possibly in part) and must be undone on recovery.
  std::int64_t pending = 0;
  // No change is in effect: none applied yet, or all undone.
  bool restored = true;

  friend bool operator==(const NetworkJournal&, const NetworkJournal&) = default;
};

// The kinds of network object a change may name.
bool isNetworkMutationKind(std::string_view kind);

// The rules every journal read or written must meet: version 1, a known
// backend, a non-zero interface index and LUID, at most 600 changes, 0 <=
// pending <= number of changes, restored only with pending 0, every change of
// a known kind with a key of 1 to 512 bytes. Refusal: Code::NetworkRecovery.
Status validateNetworkJournal(const NetworkJournal& journal);

// The compact text of a valid journal (keys in declared order, no white
// space); refused when invalid, when the plan's gateway end could not be
// protected (peerEndProblem), or when longer than 1 MiB.
Result<std::string> encodeNetworkJournal(const NetworkJournal& journal);
// A valid journal from its text, read strictly (see above).
Result<NetworkJournal> decodeNetworkJournal(std::string_view text);

// The plan's JSON form: {"Interface":{"MTU","InterfaceIndex",
// "InterfaceLUID","Backend"},"Peer","PeerPort","Addresses","Routes","DNS",
// "MTU"}, empty lists as null.
json::Value encodePlanJSON(const IPPlan& plan);
// Member names are matched ignoring ASCII case; a missing or null member
// keeps its zero value (null lists are empty). Addresses and prefixes must
// parse; nothing else of the plan is checked here. Refusal: Code::Config.
Result<IPPlan> decodePlanJSON(const json::Value& value);

// One change: {"kind","key","before","after"}; before and after are any JSON
// value (null when the object is absent on that side).
json::Value encodeMutationJSON(const NetworkMutation& mutation);
// Names matched ignoring ASCII case; kind and key are not checked here.
// Refusal: Code::Config.
Result<NetworkMutation> decodeMutationJSON(const json::Value& value);
// A JSON array of changes (null for none), read strictly within `limit`
// bytes: the network script's answer to "plan". Refusal: Code::Config.
Result<std::vector<NetworkMutation>> decodeNetworkMutations(std::string_view text,
                                                            std::size_t limit);

}  // namespace veraro
