#pragma once

// The operating-system side of the durable network transaction: it plans the
// single, reversible changes of network objects for an address plan, applies
// and undoes one change at a time, and puts up, tightens or removes the
// protection filters. The transaction owns the order, the journal and the
// rules about when each step is allowed; a platform only carries them out.
//
// Windows runs network-operations.ps1 and writes WFP filters; Linux uses
// rtnetlink and one nftables table. Tests use a fake that renders the
// machine's network and filters as text.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "service/bridge/ip_plan.hpp"

namespace veraro {

// One change of one network object, as the platform plans it and the journal
// records it.
// The implicit default constructor is noexcept; the throw the check finds is
// in the JSON library's constructor by value type, on a branch that a null
// value never takes (the library marks its own null constructor the same way).
// NOLINTNEXTLINE(bugprone-exception-escape)
struct NetworkMutation {
  // "interface", "address", "route" or "dns".
  std::string kind;
  // Compact JSON text naming the object; its form is the platform's
  // business. 1 to 512 bytes.
  std::string key;
  // The object's state before the change; null when it did not exist.
  json::Value before;
  // The state the change sets; null when the change removes the object.
  json::Value after;

  friend bool operator==(const NetworkMutation&, const NetworkMutation&) = default;
};

// Which traffic the protection filters let out.
enum class ProtectionForm {
  // Only loopback, the service's own gateway connection, DHCP and IPv6
  // neighbour discovery.
  Blocked,
  // The blocked form plus everything through the VPN adapter.
  Tunnel,
};

class NetworkPlatform {
 public:
  NetworkPlatform() = default;
  NetworkPlatform(const NetworkPlatform&) = delete;
  NetworkPlatform& operator=(const NetworkPlatform&) = delete;
  virtual ~NetworkPlatform() = default;

  // Applies one planned change: from `before` to `after`. Idempotent.
  virtual Status apply(const Context& ctx, const NetworkMutation& mutation) = 0;
  // The changes that make the machine's network match `plan`, in the order
  // they are to be applied. Changes nothing.
  virtual Result<std::vector<NetworkMutation>> plan(const Context& ctx, const IPPlan& plan) = 0;
  // Replaces the protection filters with `form` for `plan`.
  virtual Status protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) = 0;
  // Removes every protection filter (and the filters' container).
  virtual Status release(const Context& ctx, const IPPlan& plan) = 0;
  // Undoes one change: from `after` back to `before`. Idempotent; accepts an
  // object that already has its `before` state.
  virtual Status undo(const Context& ctx, const NetworkMutation& mutation) = 0;
};

}  // namespace veraro
