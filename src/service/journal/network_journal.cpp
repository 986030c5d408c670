/*
 * Turns the network journal into compact JSON and back, and checks it against the journal's rules.
 * Decoding parses strictly under kNetworkJournalLimit, then walks every object against a fixed
 * list of member names, matched ignoring ASCII case, and refuses unknown or repeated names;
 * members the file leaves out, or gives as null, keep their zero value. validateNetworkJournal
 * then applies the rules on version, backend, interface, change count, pending and keys. Encoding
 * validates first, refuses a plan that peerEndProblem objects to, writes empty lists as null
 * (which decoding reads back as empty), and refuses text over the same limit that reading uses.
 */
#include "service/journal/network_journal.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace veraro {

namespace {

// Every journal error carries Code::NetworkRecovery with this prefix.
Error journalError(std::string detail) {
  return Error(Code::NetworkRecovery, "network journal: " + std::move(detail));
}

// Walks the members of an object, matching each name against `names`
// ignoring ASCII case; `take(position, value)` decodes one. A name that
// matches none, or one matched twice, is refused: the writer never produces
// either, so they mean a file that was not written by it.
template <std::size_t N, class Take>
Status walkMembers(const json::Value& object, const std::array<std::string_view, N>& names,
                   Take&& take) {
  if (!object.is_object()) {
    return fail(json::decodeError("expected an object"));
  }
  // Indexed by the position in `names`, not by the file's spelling: in {"MTU":1,"mtu":2} both keys
  // match position 0, so the second is refused as repeated.
  std::array<bool, N> seen{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::optional<std::size_t> position;
    for (std::size_t i = 0; i < N; ++i) {
      if (json::equalFold(names[i], it.key())) {
        position = i;
        break;
      }
    }
    if (!position) {
      return fail(json::decodeError("unknown member \"" + it.key() + "\""));
    }
    if (seen[*position]) {
      return fail(json::decodeError("repeated member \"" + it.key() + "\""));
    }
    seen[*position] = true;
    // The error names the member by its listed spelling, whatever case the file used.
    if (auto status = take(*position, it.value()); !status) {
      return fail(json::decodeError("member \"" + std::string(names[*position]) +
                                    "\": " + status.error().detail()));
    }
  }
  return {};
}

// A JSON null keeps the zero value, as for every other record.
Status decodeInt(const json::Value& in, std::int64_t& out) {
  if (in.is_null()) {
    return {};
  }
  return json::decodeSigned(in, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max(), out);
}

template <class Unsigned>
Status decodeUint(const json::Value& in, Unsigned& out) {
  if (in.is_null()) {
    return {};
  }
  // The bound is the target type's maximum, so the cast below cannot cut the value: for a 16-bit
  // Unsigned, 70000 is refused here instead of wrapping.
  std::uint64_t value = 0;
  if (auto status = json::decodeUnsigned(in, std::numeric_limits<Unsigned>::max(), value);
      !status) {
    return status;
  }
  out = static_cast<Unsigned>(value);
  return {};
}

template <class Scalar>
Status decodeScalarOrNull(const json::Value& in, Scalar& out) {
  if (in.is_null()) {
    return {};
  }
  return json::decodeScalar(in, out);
}

Result<net::IPAddress> decodeAddress(const json::Value& in) {
  if (!in.is_string()) {
    return fail(json::decodeError("expected an address text"));
  }
  auto address = net::IPAddress::parse(in.get_ref<const std::string&>());
  if (!address) {
    return fail(json::decodeError("not an IP address"));
  }
  return *address;
}

Result<net::IPPrefix> decodePrefix(const json::Value& in) {
  if (!in.is_string()) {
    return fail(json::decodeError("expected a prefix text"));
  }
  auto prefix = net::IPPrefix::parse(in.get_ref<const std::string&>());
  if (!prefix) {
    return fail(json::decodeError("not an IP prefix"));
  }
  return *prefix;
}

// A list of texts, or null for none.
template <class Item, class DecodeItem>
Status decodeList(const json::Value& in, std::vector<Item>& out, DecodeItem decodeItem) {
  // A null clears the list, whereas a null scalar keeps whatever value is already there.
  if (in.is_null()) {
    out.clear();
    return {};
  }
  if (!in.is_array()) {
    return fail(json::decodeError("expected an array"));
  }
  // Decoded into a temporary, so an element that fails partway leaves `out` as it was.
  std::vector<Item> items;
  items.reserve(in.size());
  for (const auto& element : in) {
    auto item = decodeItem(element);
    if (!item) {
      return fail(item.error());
    }
    items.push_back(std::move(*item));
  }
  out = std::move(items);
  return {};
}

template <class Item, class EncodeItem>
json::Value encodeList(const std::vector<Item>& items, EncodeItem encodeItem) {
  // An empty list is written as null, which decodeList reads back as an empty list.
  if (items.empty()) {
    return json::Value(nullptr);
  }
  json::Value out = json::Value::array();
  for (const Item& item : items) {
    out.push_back(encodeItem(item));
  }
  return out;
}

Status decodeInterface(const json::Value& in, PacketDeviceInfo& out) {
  if (in.is_null()) {
    return {};
  }
  static constexpr std::array<std::string_view, 4> kNames = {"MTU", "InterfaceIndex",
                                                             "InterfaceLUID", "Backend"};
  // Positions follow kNames, so the default branch is position 3, "Backend".
  return walkMembers(in, kNames, [&](std::size_t position, const json::Value& value) -> Status {
    switch (position) {
      case 0:
        return decodeInt(value, out.mtu);
      case 1:
        return decodeUint(value, out.interface_index);
      case 2:
        return decodeUint(value, out.interface_luid);
      default:
        return decodeScalarOrNull(value, out.backend);
    }
  });
}

Status decodePlanInto(const json::Value& in, IPPlan& plan) {
  if (in.is_null()) {
    return {};
  }
  static constexpr std::array<std::string_view, 7> kNames = {
      "Interface", "Peer", "PeerPort", "Addresses", "Routes", "DNS", "MTU"};
  // Set only by a non-null Peer, so a null Peer counts as a missing one.
  bool has_peer = false;
  auto status =
      walkMembers(in, kNames, [&](std::size_t position, const json::Value& value) -> Status {
        switch (position) {
          case 0:
            return decodeInterface(value, plan.interface_info);
          case 1: {
            if (value.is_null()) {
              return {};
            }
            auto peer = decodeAddress(value);
            if (!peer) {
              return fail(peer.error());
            }
            plan.peer = *peer;
            has_peer = true;
            return {};
          }
          case 2:
            return decodeUint(value, plan.peer_port);
          case 3:
            return decodeList(value, plan.addresses, decodeAddress);
          case 4:
            return decodeList(value, plan.routes, decodePrefix);
          case 5:
            return decodeList(value, plan.dns, decodeAddress);
          default:
            return decodeInt(value, plan.mtu);
        }
      });
  if (!status) {
    return status;
  }
  // The zero address would pass for a peer; a plan without one is no plan.
  if (!has_peer) {
    return fail(json::decodeError("no peer address"));
  }
  return {};
}

Status decodeMutationInto(const json::Value& in, NetworkMutation& mutation) {
  static constexpr std::array<std::string_view, 4> kNames = {"kind", "key", "before", "after"};
  return walkMembers(in, kNames, [&](std::size_t position, const json::Value& value) -> Status {
    switch (position) {
      case 0:
        return decodeScalarOrNull(value, mutation.kind);
      case 1:
        return decodeScalarOrNull(value, mutation.key);
      case 2:
        // Kept as raw JSON of any type; nothing here checks their shape.
        mutation.before = value;
        return {};
      default:
        mutation.after = value;
        return {};
    }
  });
}

Status decodeJournalInto(const json::Value& in, NetworkJournal& journal) {
  static constexpr std::array<std::string_view, 5> kNames = {"version", "plan", "changes",
                                                             "pending", "restored"};
  return walkMembers(in, kNames, [&](std::size_t position, const json::Value& value) -> Status {
    switch (position) {
      case 0:
        return decodeInt(value, journal.version);
      case 1:
        return decodePlanInto(value, journal.plan);
      case 2:
        // The count is checked before any element is decoded, so an oversized array is refused
        // without decoding its elements.
        if (value.is_array() && value.size() > kMaxJournalChanges) {
          return fail(
              json::decodeError("more than " + std::to_string(kMaxJournalChanges) + " changes"));
        }
        return decodeList(value, journal.changes, decodeMutationJSON);
      case 3:
        return decodeInt(value, journal.pending);
      default:
        return decodeScalarOrNull(value, journal.restored);
    }
  });
}

}  // namespace

bool isNetworkMutationKind(std::string_view kind) {
  // Matched exactly and with case, unlike the member names.
  return kind == "interface" || kind == "address" || kind == "route" || kind == "dns";
}

Status validateNetworkJournal(const NetworkJournal& journal) {
  if (journal.version != kNetworkJournalVersion) {
    return fail(journalError("unknown version " + std::to_string(journal.version)));
  }
  const PacketDeviceInfo& device = journal.plan.interface_info;
  // An empty backend is accepted along with the two named ones.
  if (device.backend != "" && device.backend != "self" && device.backend != "wintun") {
    return fail(journalError("unknown backend"));
  }
  // Decoding keeps zero for an absent or null member, so an Interface that leaves out either
  // number is refused here.
  if (device.interface_index == 0 || device.interface_luid == 0) {
    return fail(journalError("no interface index or LUID"));
  }
  // The peer is an address by construction (decoding refuses anything else).
  if (journal.changes.size() > kMaxJournalChanges) {
    return fail(journalError("more than " + std::to_string(kMaxJournalChanges) + " changes"));
  }
  // pending counts the changes that may be in effect, from 0 to changes.size(): with 3 changes, 0
  // to 3 pass and 4 is refused.
  if (journal.pending < 0 || static_cast<std::uint64_t>(journal.pending) > journal.changes.size()) {
    return fail(journalError("pending outside the changes"));
  }
  // A journal marked restored must have undone every change, so pending has to be back at 0.
  if (journal.restored && journal.pending != 0) {
    return fail(journalError("restored with changes pending"));
  }
  for (const NetworkMutation& change : journal.changes) {
    if (!isNetworkMutationKind(change.kind)) {
      return fail(journalError("unknown change kind"));
    }
    // Keys must be 1 to kMaxMutationKeyBytes bytes long; an empty key is refused.
    if (change.key.empty() || change.key.size() > kMaxMutationKeyBytes) {
      return fail(
          journalError("change key not 1 to " + std::to_string(kMaxMutationKeyBytes) + " bytes"));
    }
    // before and after are JSON values by construction.
  }
  return {};
}

json::Value encodePlanJSON(const IPPlan& plan) {
  json::Value device = json::Value::object();
  // The member names match decodeInterface's list, so whatever is written here decodes back.
  device["MTU"] = plan.interface_info.mtu;
  device["InterfaceIndex"] = plan.interface_info.interface_index;
  device["InterfaceLUID"] = plan.interface_info.interface_luid;
  device["Backend"] = plan.interface_info.backend;

  const auto addressText = [](const net::IPAddress& address) { return address.text(); };
  json::Value out = json::Value::object();
  out["Interface"] = std::move(device);
  out["Peer"] = plan.peer.text();
  out["PeerPort"] = plan.peer_port;
  out["Addresses"] = encodeList(plan.addresses, addressText);
  out["Routes"] = encodeList(plan.routes, [](const net::IPPrefix& route) { return route.text(); });
  out["DNS"] = encodeList(plan.dns, addressText);
  out["MTU"] = plan.mtu;
  return out;
}

Result<IPPlan> decodePlanJSON(const json::Value& value) {
  IPPlan plan;
  if (auto status = decodePlanInto(value, plan); !status) {
    return fail(status.error());
  }
  return plan;
}

json::Value encodeMutationJSON(const NetworkMutation& mutation) {
  json::Value out = json::Value::object();
  out["kind"] = mutation.kind;
  out["key"] = mutation.key;
  out["before"] = mutation.before;
  out["after"] = mutation.after;
  return out;
}

Result<NetworkMutation> decodeMutationJSON(const json::Value& value) {
  NetworkMutation mutation;
  if (auto status = decodeMutationInto(value, mutation); !status) {
    return fail(status.error());
  }
  return mutation;
}

Result<std::vector<NetworkMutation>> decodeNetworkMutations(std::string_view text,
                                                            std::size_t limit) {
  auto doc = json::parseStrict(text, limit);
  if (!doc) {
    return fail(doc.error());
  }
  std::vector<NetworkMutation> mutations;
  // A top-level null gives an empty list, and anything other than an array or null is refused.
  if (auto status = decodeList(*doc, mutations, decodeMutationJSON); !status) {
    return fail(status.error());
  }
  return mutations;
}

Result<std::string> encodeNetworkJournal(const NetworkJournal& journal) {
  // Validated before it is encoded, so a journal that breaks the rules is never written.
  if (auto valid = validateNetworkJournal(journal); !valid) {
    return fail(valid.error());
  }
  // A journal whose protection could never be put up or released is not
  // written at all. (One already on disk is still read, so that it can be
  // dealt with as before.)
  if (const auto problem = peerEndProblem(journal.plan)) {
    return fail(journalError(std::string(*problem)));
  }
  json::Value out = json::Value::object();
  out["version"] = journal.version;
  out["plan"] = encodePlanJSON(journal.plan);
  out["changes"] = encodeList(journal.changes, encodeMutationJSON);
  out["pending"] = journal.pending;
  out["restored"] = journal.restored;
  std::string text;
  // A failure inside dump comes back as an error instead of leaving this function as an exception.
  try {
    text = json::dump(out, json::Layout::Compact);
  } catch (const std::exception& e) {
    return fail(journalError(std::string("encode: ") + e.what()));
  }
  // Checked after encoding against the same limit that readJournalFile and decodeNetworkJournal
  // apply, so a written journal can always be read back.
  if (text.size() > kNetworkJournalLimit) {
    return fail(journalError("larger than " + std::to_string(kNetworkJournalLimit) + " bytes"));
  }
  return text;
}

Result<NetworkJournal> decodeNetworkJournal(std::string_view text) {
  auto doc = json::parseStrict(text, kNetworkJournalLimit);
  if (!doc) {
    return fail(journalError("decode").wrap(doc.error()));
  }
  NetworkJournal journal;
  // Every member the file leaves out stays zero, so that an absent version or
  // plan is refused by the validity rules below rather than filled in.
  journal.version = 0;
  // Like version, restored starts false, so a file that leaves it out reads as not restored.
  journal.restored = false;
  if (auto status = decodeJournalInto(*doc, journal); !status) {
    return fail(journalError("decode").wrap(status.error()));
  }
  // The same rules that encoding applies, so a file written outside this code is held to them too.
  if (auto valid = validateNetworkJournal(journal); !valid) {
    return fail(valid.error());
  }
  return journal;
}

}  // namespace veraro
