/*
 * Turns an address plan into a list of recorded mutations, each a kind, an encoded object key and
 * a `before` and `after` JSON state, and later replays one mutation in either direction against
 * the live system. The public entry points first check the context for completion, then call a
 * private helper and wrap its failure with the operation's name. Planning reads the links, checks
 * the adapter, and collects mutations through planPeerRoute and planObject, which read current
 * states through readState. change compares the live state of every realised part of a key, writes
 * the pending parts and reads each one back; readState and write dispatch on the key's kind to
 * NetworkSystem or the LinkResolver. protect and release pass straight to NetworkProtection.
 */
#include "service/network/network_changes.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <ranges>
#include <utility>

namespace veraro {

namespace {

// Builds the failed result from a fixed message, so each refusal below is a single return.
std::unexpected<Error> refuse(std::string_view message) {
  return fail(Error::plain(std::string(message)));
}

// Only the public methods call this, at their start, so a context that finishes during a change is
// not noticed until the next call.
std::optional<Error> contextError(const Context& ctx) {
  if (ctx.done()) {
    return ctx.err();
  }
  return std::nullopt;
}

// States are compared on their compact text, case-sensitively.
bool sameState(const json::Value& a, const json::Value& b) {
  // A null state dumps as null, so a missing object matches only a recorded null.
  return a.dump() == b.dump();
}

// An interface half-way between two states: every field holds either value.
bool betweenStates(const json::Value& live, const json::Value& a, const json::Value& b) {
  // A missing object reads as null, which is not an object, so only states that are present on all
  // three sides can be half-way.
  if (!live.is_object() || !a.is_object() || !b.is_object()) {
    return false;
  }
  // Only the live fields are walked, so a field missing from the live state never fails the check.
  // Example: live {mtu:1400}, a {mtu:1500}, b {mtu:1400} gives true.
  for (auto it = live.begin(); it != live.end(); ++it) {
    const auto in_a = a.find(it.key());
    const auto in_b = b.find(it.key());
    const bool matches_a = in_a != a.end() && in_a->dump() == it->dump();
    const bool matches_b = in_b != b.end() && in_b->dump() == it->dump();
    if (!matches_a && !matches_b) {
      return false;
    }
  }
  return true;
}

const NetworkLink* linkAt(const std::vector<NetworkLink>& links, std::uint32_t index) {
  // The first link with that index, or null when none has it.
  const auto it = std::ranges::find(links, index, &NetworkLink::index);
  return it == links.end() ? nullptr : &*it;
}

std::optional<net::IPAddress> routeNextHop(const NetworkRoute& route) {
  // A gateway equal to the family's unspecified address counts as no next hop, so routes read from
  // the system compare with keys that store the unspecified address for an on-link route.
  if (route.gateway && *route.gateway != unspecifiedAddress(route.destination.address.family)) {
    return route.gateway;
  }
  return std::nullopt;
}

// The objects on the system that stand for the one `key` names: a route of
// prefix length 0 is its two halves of length 1, anything else itself.
std::vector<ObjectKey> realisedObjects(const ObjectKey& key) {
  // Only route keys with a prefix of length 0 are split; every other key, and a route key without
  // a prefix, stands for itself.
  if (key.kind != kRouteKind || !key.prefix || key.prefix->bits != 0) {
    return {key};
  }
  ObjectKey lower = key;
  // The lower half copies the whole key, so both halves keep the same link, family and next hop.
  lower.prefix = net::IPPrefix{unspecifiedAddress(key.prefix->address.family), 1};
  ObjectKey upper = lower;
  // Setting the top bit of the first byte turns the lower half's address into the upper one.
  upper.prefix->address.bytes[0] = 0x80;
  return {std::move(lower), std::move(upper)};
}

}  // namespace

Error networkFailure(std::string_view operation, const Error& cause) {
  // The message joins the operation and the cause's text, e.g. "apply" and "x" give "network
  // apply: x".
  return Error(Code::NetworkRecovery)
      .wrap(Error::plain("network " + std::string(operation) + ": " + cause.text()));
}

// apply and undo differ only in the direction passed to change and the operation named in the
// error.
Status NetworkChanges::apply(const Context& ctx, const NetworkMutation& mutation) {
  if (auto err = contextError(ctx)) {
    return fail(std::move(*err));
  }
  if (auto done = change(mutation, Direction::Apply); !done) {
    return fail(networkFailure("apply", done.error()));
  }
  return {};
}

Status NetworkChanges::undo(const Context& ctx, const NetworkMutation& mutation) {
  if (auto err = contextError(ctx)) {
    return fail(std::move(*err));
  }
  if (auto done = change(mutation, Direction::Undo); !done) {
    return fail(networkFailure("undo", done.error()));
  }
  return {};
}

Result<std::vector<NetworkMutation>> NetworkChanges::plan(const Context& ctx, const IPPlan& plan) {
  if (auto err = contextError(ctx)) {
    return fail(std::move(*err));
  }
  // Every failure of planning, refusals included, comes back wrapped as "plan".
  auto changes = planChanges(plan);
  if (!changes) {
    return fail(networkFailure("plan", changes.error()));
  }
  return changes;
}

Status NetworkChanges::protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) {
  if (auto err = contextError(ctx)) {
    return fail(std::move(*err));
  }
  // Errors from the protection are returned as they are, without the networkFailure wrapping.
  return protection_.protect(plan, form);
}

Status NetworkChanges::release(const Context& ctx, const IPPlan& plan) {
  if (auto err = contextError(ctx)) {
    return fail(std::move(*err));
  }
  return protection_.release(plan);
}

Result<std::vector<NetworkMutation>> NetworkChanges::planChanges(const IPPlan& plan) {
  auto links = system_.links();
  if (!links) {
    return fail(links.error());
  }
  // The adapter: the link the plan names, made by the expected driver.
  const NetworkLink* vpn = linkAt(*links, plan.interface_info.interface_index);
  const std::string& backend = plan.interface_info.backend;
  // Only "wintun" goes on; an empty backend or "self" is refused as the wrong driver, any other
  // name as an unknown backend.
  if (backend == "wintun") {
    // A missing link and a link of another name give the same refusal; the driver kind is checked
    // only for the right name.
    if (vpn == nullptr || vpn->name != adapter_.name) {
      return refuse(network_message::kUnexpectedTunAdapter);
    }
    if (vpn->kind != adapter_.kind) {
      return refuse(network_message::kUnexpectedDriver);
    }
  } else if (backend.empty() || backend == "self") {
    return refuse(network_message::kUnexpectedDriver);
  } else {
    return refuse(network_message::kUnknownBackend);
  }

  std::vector<NetworkMutation> out;
  // A peer on loopback needs no host route; otherwise the peer route's mutation, if any, is the
  // first in the list.
  if (!net::isLoopback(plan.peer)) {
    if (auto peer = planPeerRoute(plan, *links, out); !peer) {
      return fail(peer.error());
    }
  }
  // IPv4 comes before IPv6; a family without a planned address gets no mutations at all, so its
  // routes and DNS servers in the plan are skipped too.
  for (const IPFamily family : {IPFamily::V4, IPFamily::V6}) {
    const auto ofFamily = [family](const net::IPAddress& ip) { return ip.family == family; };
    if (std::ranges::none_of(plan.addresses, ofFamily)) {
      continue;
    }
    // vpn is not null here: every backend but "wintun" has returned, and "wintun" refused a
    // missing link.
    const ObjectKey link_key{.kind = std::string(kInterfaceKind),
                             .index = vpn->index,
                             .name = vpn->name,
                             .family = family};
    // The interface key carries the family, so a plan with both families records the MTU twice,
    // once per family.
    if (auto planned = planObject(link_key, interfaceState(plan.mtu), out); !planned) {
      return fail(planned.error());
    }
    for (const net::IPAddress& address : plan.addresses | std::views::filter(ofFamily)) {
      ObjectKey key = link_key;
      key.kind = kAddressKind;
      key.address = address;
      const json::Value target = addressState(hostPrefix(address).bits, false, kManualAddress);
      if (auto planned = planObject(key, target, out); !planned) {
        return fail(planned.error());
      }
    }
    for (const net::IPPrefix& route : plan.routes) {
      if (route.address.family != family) {
        continue;
      }
      ObjectKey key = link_key;
      key.kind = kRouteKind;
      key.prefix = route;
      // Tunnel routes have no gateway; the unspecified address stands for that, and matchingRoutes
      // and write turn it back into no gateway.
      key.next_hop = unspecifiedAddress(family);
      if (auto planned = planObject(key, routeState(kTunnelMetric, kManualRoute), out); !planned) {
        return fail(planned.error());
      }
    }
    std::vector<net::IPAddress> servers;
    std::ranges::copy_if(plan.dns, std::back_inserter(servers), ofFamily);
    // With no servers of this family no DNS mutation is made, so the link's servers of that family
    // are neither recorded nor changed.
    if (!servers.empty()) {
      ObjectKey key = link_key;
      key.kind = kDNSKind;
      if (auto planned = planObject(key, dnsState(servers), out); !planned) {
        return fail(planned.error());
      }
    }
  }
  return out;
}

Status NetworkChanges::planPeerRoute(const IPPlan& plan, const std::vector<NetworkLink>& links,
                                     std::vector<NetworkMutation>& out) {
  auto path = system_.pathTo(plan.peer);
  if (!path) {
    return fail(path.error());
  }
  const NetworkLink* physical = *path ? linkAt(links, (*path)->link) : nullptr;
  // No path, a path through a link not in the list, or a path through the tunnel's own link is
  // refused.
  if (physical == nullptr || physical->index == plan.interface_info.interface_index) {
    return refuse(network_message::kNoPeerRoute);
  }
  const IPFamily family = plan.peer.family;
  const net::IPPrefix host = hostPrefix(plan.peer);
  // The same rule as routeNextHop: an unspecified gateway means the peer is reached on-link.
  const std::optional<net::IPAddress> next_hop =
      (*path)->gateway && *(*path)->gateway != unspecifiedAddress(family) ? (*path)->gateway
                                                                          : std::nullopt;
  auto routes = system_.routes(family);
  if (!routes) {
    return fail(routes.error());
  }
  std::vector<NetworkRoute> existing;
  // Only routes on the physical link with exactly the peer's host prefix count; routes to the peer
  // on other links are not looked at.
  std::ranges::copy_if(*routes, std::back_inserter(existing), [&](const NetworkRoute& route) {
    return route.link == physical->index && route.destination == host;
  });
  if (existing.size() == 1 && routeNextHop(existing.front()) == next_hop) {
    return {};  // someone else's route that does what we need; left alone
  }
  // Several matching routes, or one with another next hop, are refused rather than replaced.
  if (!existing.empty()) {
    return refuse(network_message::kConflictingPeerRoute);
  }
  const ObjectKey key{.kind = std::string(kRouteKind),
                      .index = physical->index,
                      .name = physical->name,
                      .family = family,
                      .prefix = host,
                      .next_hop = next_hop.value_or(unspecifiedAddress(family))};
  // Pushed directly rather than through planObject: the search above already showed no such route,
  // so `before` is null.
  out.push_back(NetworkMutation{.kind = key.kind,
                                .key = encodeObjectKey(key),
                                .before = nullptr,
                                .after = routeState(kPeerRouteMetric, kManualRoute)});
  return {};
}

Status NetworkChanges::planObject(const ObjectKey& key, json::Value target,
                                  std::vector<NetworkMutation>& out) {
  json::Value before;
  // For a split route both halves are read; any half that exists refuses, so `before` ends as the
  // last half's null state.
  for (const ObjectKey& part : realisedObjects(key)) {
    auto state = readState(part);
    if (!state) {
      return fail(state.error());
    }
    // Interface and DNS states are recorded whatever they hold, since they are changed in place
    // rather than created.
    if ((key.kind == kAddressKind || key.kind == kRouteKind) && !state->is_null()) {
      return refuse(network_message::kAlreadyOwned);
    }
    // The parts of a route are all missing: one state stands for them.
    before = std::move(*state);
  }
  out.push_back(NetworkMutation{.kind = key.kind,
                                .key = encodeObjectKey(key),
                                .before = std::move(before),
                                .after = std::move(target)});
  return {};
}

Status NetworkChanges::change(const NetworkMutation& mutation, Direction direction) {
  // The key is decoded from the journaled text; a record whose kind disagrees with its key is
  // refused before anything is read.
  auto key = decodeObjectKey(mutation.key);
  if (!key) {
    return fail(key.error());
  }
  if (mutation.kind != key->kind) {
    return refuse(network_message::kKindMismatch);
  }
  // The two states swap with the direction. Example: applying a new route goes from null to its
  // route state, undoing it from that state to null.
  const json::Value& from = direction == Direction::Apply ? mutation.before : mutation.after;
  const json::Value& target = direction == Direction::Apply ? mutation.after : mutation.before;
  // Every part is compared before any is written, so a refusal changes
  // nothing; a part already at the target (the half of a pair made or
  // removed before a crash) is left as it is.
  std::vector<std::pair<ObjectKey, json::Value>> pending;
  for (ObjectKey& part : realisedObjects(*key)) {
    // Only an undo reads through readUndoState; an apply whose link is gone fails in resolveLink.
    auto live = direction == Direction::Undo ? readUndoState(part) : readState(part);
    if (!live) {
      return fail(live.error());
    }
    if (sameState(*live, target)) {
      continue;
    }
    if (!sameState(*live, from)) {
      // Only an interface undo may find a mix of the two states.
      const bool half_done_interface = direction == Direction::Undo &&
                                       key->kind == kInterfaceKind && !live->is_null() &&
                                       betweenStates(*live, mutation.before, mutation.after);
      if (direction == Direction::Undo && key->kind == kDNSKind) {
        // Servers that someone else set since (a network manager rewriting
        // the resolver file) are theirs now: they stay, and the undo has
        // nothing left to give back. Refusing would keep the machine
        // blocked until that owner put ours back, which it never does.
        continue;
      }
      if (!half_done_interface) {
        return refuse(network_message::kChangedByOther);
      }
    }
    // The live state is kept so write can tell an existing object, which it removes and makes
    // again, from a missing one.
    pending.emplace_back(std::move(part), std::move(*live));
  }
  for (const auto& [part, live] : pending) {
    if (auto written = write(part, live, target); !written) {
      return fail(written.error());
    }
    // The read-back uses readState in both directions, so a part written to null must then read as
    // null on a link that exists.
    auto readback = readState(part);
    if (!readback) {
      return fail(readback.error());
    }
    if (!sameState(*readback, target)) {
      return refuse(network_message::kReadbackMismatch);
    }
  }
  return {};
}

Result<std::optional<NetworkLink>> NetworkChanges::findLink(const ObjectKey& key) {
  auto links = system_.links();
  if (!links) {
    return fail(links.error());
  }
  // Counting first separates no link of the name, which is not an error here, from several, which
  // is.
  const auto named = std::ranges::count(*links, key.name, &NetworkLink::name);
  if (named == 0) {
    return std::optional<NetworkLink>();
  }
  const auto it = std::ranges::find(*links, key.name, &NetworkLink::name);
  // A single link of the name with index 0 is refused like several.
  if (named != 1 || it->index == 0) {
    return refuse(network_message::kAdapterChanged);
  }
  return std::optional<NetworkLink>(*it);
}

// Turns the absence findLink allows into a refusal; readState and write both need a link.
Result<NetworkLink> NetworkChanges::resolveLink(const ObjectKey& key) {
  auto link = findLink(key);
  if (!link) {
    return fail(link.error());
  }
  if (!*link) {
    return refuse(network_message::kAdapterChanged);
  }
  return **link;
}

Result<json::Value> NetworkChanges::readUndoState(const ObjectKey& key) {
  // An address or route dies with its link: when no link of the key's name
  // is left at all (a USB adapter unplugged, a NIC renamed away), the object
  // is gone, which is what the undo wanted. Several links of that name stay
  // a refusal, and so does every other kind.
  if (key.kind == kAddressKind || key.kind == kRouteKind) {
    auto link = findLink(key);
    if (!link) {
      return fail(link.error());
    }
    if (!*link) {
      return json::Value(nullptr);
    }
  }
  return readState(key);
}

Result<std::vector<NetworkAddress>> NetworkChanges::matchingAddresses(const ObjectKey& key,
                                                                      const NetworkLink& link) {
  auto all = system_.addresses(key.family);
  if (!all) {
    return fail(all.error());
  }
  std::vector<NetworkAddress> out;
  std::ranges::copy_if(*all, std::back_inserter(out), [&](const NetworkAddress& entry) {
    // Link and address must match; the prefix length is not compared, so an entry of another
    // prefix length is still found and later replaced.
    return entry.link == link.index && entry.address == key.address;
  });
  return out;
}

Result<std::vector<NetworkRoute>> NetworkChanges::matchingRoutes(const ObjectKey& key,
                                                                 const NetworkLink& link) {
  auto all = system_.routes(key.family);
  if (!all) {
    return fail(all.error());
  }
  const std::optional<net::IPAddress> next_hop =
      *key.next_hop == unspecifiedAddress(key.family) ? std::nullopt : key.next_hop;
  std::vector<NetworkRoute> out;
  std::ranges::copy_if(*all, std::back_inserter(out), [&](const NetworkRoute& route) {
    return route.link == link.index && route.destination == key.prefix &&
           routeNextHop(route) == next_hop;
  });
  return out;
}

Result<json::Value> NetworkChanges::readState(const ObjectKey& key) {
  auto link = resolveLink(key);
  if (!link) {
    return fail(link.error());
  }
  if (key.kind == kInterfaceKind) {
    // Only the MTU is read from the link; the rest of the interface state is whatever
    // interfaceState builds.
    return interfaceState(link->mtu);
  }
  if (key.kind == kDNSKind) {
    auto servers = resolver_.servers(*link, key.family);
    if (!servers) {
      return fail(servers.error());
    }
    return dnsState(*servers);
  }
  if (key.kind == kAddressKind) {
    auto found = matchingAddresses(key, *link);
    if (!found) {
      return fail(found.error());
    }
    // More than one match is refused instead of picking one, which also keeps write's removal to a
    // single entry in practice.
    if (found->size() > 1) {
      return refuse(network_message::kAmbiguousAddress);
    }
    if (found->empty()) {
      return json::Value(nullptr);
    }
    const NetworkAddress& entry = found->front();
    return addressState(entry.prefix_length, entry.deprecated, addressOriginText(entry));
  }
  if (key.kind == kRouteKind) {
    auto found = matchingRoutes(key, *link);
    if (!found) {
      return fail(found.error());
    }
    if (found->size() > 1) {
      return refuse(network_message::kAmbiguousRoute);
    }
    if (found->empty()) {
      return json::Value(nullptr);
    }
    return routeState(found->front().metric, routeProtocolText(found->front().origin));
  }
  return refuse(network_message::kUnknownKind);
}

Status NetworkChanges::write(const ObjectKey& key, const json::Value& live,
                             const json::Value& target) {
  auto link = resolveLink(key);
  if (!link) {
    return fail(link.error());
  }
  if (key.kind == kInterfaceKind) {
    // The one setting a link has of those five; the others read as the
    // plan wants them.
    auto fields = interfaceFields(target);
    if (!fields) {
      return fail(fields.error());
    }
    return system_.setMTU(link->index, fields->mtu);
  }
  if (key.kind == kDNSKind) {
    auto servers = dnsServers(target, key.family);
    if (!servers) {
      return fail(servers.error());
    }
    return resolver_.setServers(*link, key.family, *servers);
  }
  if (key.kind == kAddressKind) {
    // A null target removes every match on the link, whatever its prefix length or flags.
    if (target.is_null()) {
      auto found = matchingAddresses(key, *link);
      if (!found) {
        return fail(found.error());
      }
      for (const NetworkAddress& entry : *found) {
        if (auto removed = system_.removeAddress(entry); !removed) {
          return removed;
        }
      }
      return {};
    }
    auto fields = addressFields(target);
    if (!fields) {
      return fail(fields.error());
    }
    if (!live.is_null()) {
      // Another prefix length or source flag: made again.
      if (auto removed = write(key, live, json::Value(nullptr)); !removed) {
        return removed;
      }
    }
    // The new address is permanent, and its deprecated flag carries the plan's skip-as-source
    // field.
    return system_.addAddress(NetworkAddress{.link = link->index,
                                             .address = *key.address,
                                             .prefix_length = fields->prefix_length,
                                             .deprecated = fields->skip_as_source,
                                             .permanent = true});
  }
  if (key.kind == kRouteKind) {
    if (target.is_null()) {
      auto found = matchingRoutes(key, *link);
      if (!found) {
        return fail(found.error());
      }
      for (const NetworkRoute& route : *found) {
        if (auto removed = system_.removeRoute(route); !removed) {
          return removed;
        }
      }
      return {};
    }
    auto fields = routeFields(target);
    if (!fields) {
      return fail(fields.error());
    }
    if (!live.is_null()) {
      // Another metric: made again.
      if (auto removed = write(key, live, json::Value(nullptr)); !removed) {
        return removed;
      }
    }
    const std::optional<net::IPAddress> gateway =
        *key.next_hop == unspecifiedAddress(key.family) ? std::nullopt : key.next_hop;
    // Routes are always added as static, with the state's metric narrowed to 32 bits.
    return system_.addRoute(NetworkRoute{.link = link->index,
                                         .destination = *key.prefix,
                                         .gateway = gateway,
                                         .metric = static_cast<std::uint32_t>(fields->metric),
                                         .origin = RouteOrigin::Static});
  }
  // Any kind other than the four above is refused before anything is written.
  return refuse(network_message::kUnknownKind);
}

}  // namespace veraro
