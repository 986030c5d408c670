#pragma once

// The network objects that the platform changes, as the journal records
// them: the object key (a compact JSON object naming one object) and the
// states written in a change's `before` and `after`.
//
// Key, in this order: "Kind" ("interface", "address", "route" or "dns"),
// "Index" (the link's index when the change was planned), "Name" (the
// link's name: its identity; the index is resolved from it again at every
// use, as links are renumbered when they are made again), "Family" ("IPv4"
// or "IPv6"), then "Address" for an address, or "Prefix" and "NextHop" for a
// route.
//
// States, in this order (null: the object does not exist):
//   interface  MTU, Dhcp, AutomaticMetric, Metric, RouterDiscovery
//   address    Prefix, SkipAsSource, PrefixOrigin
//   route      Metric, Protocol
//   dns        Servers (addresses joined with commas; empty when none)
// A link has no DHCP, automatic metric, metric or router-discovery setting
// of its own here; those fields always hold the values the plan asks for, so
// that the states read the same as the other platform's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "net/address.hpp"
#include "service/network/network_system.hpp"

namespace veraro {

inline constexpr std::string_view kInterfaceKind = "interface";
inline constexpr std::string_view kAddressKind = "address";
inline constexpr std::string_view kRouteKind = "route";
inline constexpr std::string_view kDNSKind = "dns";

// The fixed interface fields and the metrics of the changes the plan makes.
inline constexpr std::string_view kSettingDisabled = "Disabled";
inline constexpr std::int64_t kTunnelMetric = 5;
inline constexpr std::int64_t kPeerRouteMetric = 1;
inline constexpr std::string_view kManualRoute = "NetMgmt";
inline constexpr std::string_view kManualAddress = "Manual";

// The messages of refused operations; they end up in the error text.
namespace network_message {
inline constexpr std::string_view kInvalidAdapter = "Invalid adapter identity";
inline constexpr std::string_view kAdapterChanged = "Adapter identity changed";
inline constexpr std::string_view kAmbiguousAddress = "Ambiguous address";
inline constexpr std::string_view kAmbiguousRoute = "Ambiguous route";
inline constexpr std::string_view kUnknownKind = "Unknown object kind";
inline constexpr std::string_view kAlreadyOwned = "Network object already owned";
inline constexpr std::string_view kUnexpectedTunAdapter = "Unexpected Wintun adapter identity";
inline constexpr std::string_view kUnknownBackend = "Unknown driver backend";
inline constexpr std::string_view kUnexpectedDriver = "Unexpected VPN adapter driver";
inline constexpr std::string_view kNoPeerRoute = "No physical peer route";
inline constexpr std::string_view kConflictingPeerRoute = "Conflicting peer route";
inline constexpr std::string_view kKindMismatch = "Kind mismatch";
inline constexpr std::string_view kChangedByOther =
    "Object changed by another owner; refusing overwrite";
inline constexpr std::string_view kReadbackMismatch = "Network readback mismatch";
inline constexpr std::string_view kInvalidKey = "Invalid object key";
inline constexpr std::string_view kInvalidState = "Invalid object state";
}  // namespace network_message

struct ObjectKey {
  std::string kind;
  std::uint32_t index = 0;
  std::string name;
  IPFamily family = IPFamily::V4;
  // The address's own key, or the route's.
  std::optional<net::IPAddress> address = std::nullopt;
  std::optional<net::IPPrefix> prefix = std::nullopt;
  std::optional<net::IPAddress> next_hop = std::nullopt;
};

std::string_view familyText(IPFamily family);
// "0.0.0.0" or "::": the next hop of a route straight onto the link.
net::IPAddress unspecifiedAddress(IPFamily family);
// The host prefix of an address: /32 or /128.
net::IPPrefix hostPrefix(const net::IPAddress& address);

std::string encodeObjectKey(const ObjectKey& key);
// Refusals carry one of the messages above as their detail: a kind outside
// the four is kUnknownKind, a missing or malformed name kInvalidAdapter,
// anything else that does not fit kInvalidKey.
Result<ObjectKey> decodeObjectKey(std::string_view text);

json::Value interfaceState(std::int64_t mtu);
json::Value addressState(std::uint8_t prefix_length, bool skip_as_source,
                         std::string_view prefix_origin);
json::Value routeState(std::int64_t metric, std::string_view protocol);
json::Value dnsState(const std::vector<net::IPAddress>& servers);

// The states' fields, read strictly; a state that does not fit is
// kInvalidState.
struct InterfaceFields {
  std::int64_t mtu = 0;
};
struct AddressFields {
  std::uint8_t prefix_length = 0;
  bool skip_as_source = false;
};
struct RouteFields {
  std::int64_t metric = 0;
};
Result<InterfaceFields> interfaceFields(const json::Value& state);
Result<AddressFields> addressFields(const json::Value& state);
Result<RouteFields> routeFields(const json::Value& state);
Result<std::vector<net::IPAddress>> dnsServers(const json::Value& state, IPFamily family);

// The route protocol and address origin in the journal's words.
std::string_view routeProtocolText(RouteOrigin origin);
std::string_view addressOriginText(const NetworkAddress& address);

}  // namespace veraro
