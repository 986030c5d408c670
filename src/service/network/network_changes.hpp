#pragma once

// The network platform's rules, the same whatever carries the changes out:
// planning the list of changes for an address plan, and applying or undoing
// one change after comparing the live state with the recorded ones.
//
// Plan: the VPN link must be the expected adapter; then, unless the gateway
// is on loopback, a host route to the gateway through the link the system
// uses for it now (never the VPN link), unless one with the same next hop is
// already there (that one is kept and never removed); then, for IPv4 and
// then IPv6 when the plan has an address of the family: the link's MTU, the
// addresses, the routes, and the DNS servers when the plan has some of the
// family. An address or route that exists already is refused: the
// transaction only ever creates and removes objects of its own.
//
// A route of prefix length 0 (0.0.0.0/0, ::/0) is one change and one
// journal entry, but stands on the link as its two halves of length 1
// (0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1) with the same next hop and
// metric: routes are chosen by prefix length before metric, and no interface
// metric is added here, so a whole default route of the tunnel would lose to
// any other default route of a lower metric, while the halves win over every
// default route. The rules here hold for each half: both must be free
// when the change is planned, and a pair with one half already made (or
// already gone) is completed (or removed) by the next apply (or undo). A host
// route to the gateway still wins over the halves.
//
// Apply goes from `before` to `after`, undo from `after` to `before`. A live
// state equal to the target is success without a change (so repeating
// either is harmless); one equal to neither is refused, except an interface
// half-way between the two, and DNS servers that another owner set since,
// which an undo leaves to them. For an undo, an address or route whose link no
// longer exists at all is gone (its target reached); an apply, and a key
// whose name several links share, are refused. Every change is read back.
//
// Every failure is network_needs_recovery joined with
// "network <operation>: <message>".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/firewall/network_protection.hpp"
#include "service/journal/network_platform.hpp"
#include "service/network/network_objects.hpp"
#include "service/network/network_system.hpp"

namespace veraro {

// The adapter of backend "wintun": the link with this name and driver kind.
// No other backend has a driver on this platform.
struct TunAdapterIdentity {
  std::string name;
  std::string kind;
};

class NetworkChanges final : public NetworkPlatform {
 public:
  NetworkChanges(NetworkSystem& system, LinkResolver& resolver, NetworkProtection& protection,
                 TunAdapterIdentity adapter)
      : system_(system),
        resolver_(resolver),
        protection_(protection),
        adapter_(std::move(adapter)) {}

  Status apply(const Context& ctx, const NetworkMutation& mutation) override;
  Result<std::vector<NetworkMutation>> plan(const Context& ctx, const IPPlan& plan) override;
  Status protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) override;
  Status release(const Context& ctx, const IPPlan& plan) override;
  Status undo(const Context& ctx, const NetworkMutation& mutation) override;

 private:
  enum class Direction { Apply, Undo };

  Result<std::vector<NetworkMutation>> planChanges(const IPPlan& plan);
  Status change(const NetworkMutation& mutation, Direction direction);
  // The link of the key's name; none when no link has that name.
  Result<std::optional<NetworkLink>> findLink(const ObjectKey& key);
  Result<NetworkLink> resolveLink(const ObjectKey& key);
  Result<json::Value> readState(const ObjectKey& key);
  // The state an undo compares: an address or route whose link no longer
  // exists reads as gone.
  Result<json::Value> readUndoState(const ObjectKey& key);
  Status write(const ObjectKey& key, const json::Value& live, const json::Value& target);
  Result<std::vector<NetworkAddress>> matchingAddresses(const ObjectKey& key,
                                                        const NetworkLink& link);
  Result<std::vector<NetworkRoute>> matchingRoutes(const ObjectKey& key, const NetworkLink& link);
  Status planPeerRoute(const IPPlan& plan, const std::vector<NetworkLink>& links,
                       std::vector<NetworkMutation>& out);
  Status planObject(const ObjectKey& key, json::Value target, std::vector<NetworkMutation>& out);

  NetworkSystem& system_;
  LinkResolver& resolver_;
  NetworkProtection& protection_;
  const TunAdapterIdentity adapter_;
};

// network_needs_recovery joined with "network <operation>: <cause>".
Error networkFailure(std::string_view operation, const Error& cause);

}  // namespace veraro
