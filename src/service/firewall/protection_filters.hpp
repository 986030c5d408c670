#pragma once

// The protection filter set, described once for both systems: a list of
// filter records (layer, key, weight, action, typed conditions, lifetime)
// made from the address plan, the form and the service's application id.
// Windows turns each record into a WFP filter in the service's sublayer;
// Linux renders the same records as one nftables table.
//
// Order and keys: for each layer, in kProtectionLayers order, the filters
// that apply, keyed 1, 2, 3 ... in the order they are added; then two
// boot-time blocks keyed 63 and 64. Every filter keyed 1..64 counts as the
// service's own, so one sweep of the 64 keys removes any set it ever wrote.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/device/wintun_library.hpp"
#include "service/journal/network_platform.hpp"

namespace veraro {

// The service's sublayer, {c4c6d577-3cde-4cbe-a6c2-74b65a06b901}; filter n
// (1..64) is keyed by it with Data1 + n.
inline constexpr Guid kProtectionSublayer{
    0xc4c6d577, 0x3cde, 0x4cbe, {0xa6, 0xc2, 0x74, 0xb6, 0x5a, 0x06, 0xb9, 0x01}};
inline constexpr unsigned kProtectionKeyCount = 64;
inline constexpr unsigned kBootTimeKeyV4 = 63;
inline constexpr unsigned kBootTimeKeyV6 = 64;
inline constexpr std::uint16_t kProtectionSublayerWeight = 0x7000;
// The display name of the sublayer and of every filter.
inline constexpr std::string_view kProtectionDisplayName = "ZEL VPN network protection";

// The key of filter n, 1..64.
Guid protectionFilterKey(unsigned n);
// "c4c6d577-3cde-4cbe-a6c2-74b65a06b901" (8-4-4-4-12, either case, no
// braces); nothing else parses. For the program's fixed identifiers.
std::optional<Guid> wfpGUID(std::string_view text);
// The lower-case 8-4-4-4-12 form.
std::string guidText(const Guid& guid);

// Only outbound layers are filtered, in this order.
enum class ProtectionLayer : std::uint8_t {
  ConnectV4,    // FWPM_LAYER_ALE_AUTH_CONNECT_V4
  ConnectV6,    // FWPM_LAYER_ALE_AUTH_CONNECT_V6
  TransportV4,  // FWPM_LAYER_OUTBOUND_TRANSPORT_V4
  TransportV6,  // FWPM_LAYER_OUTBOUND_TRANSPORT_V6
};
inline constexpr std::array<ProtectionLayer, 4> kProtectionLayers = {
    ProtectionLayer::ConnectV4, ProtectionLayer::ConnectV6, ProtectionLayer::TransportV4,
    ProtectionLayer::TransportV6};

// "FWPM_LAYER_ALE_AUTH_CONNECT_V4", ...
std::string_view protectionLayerName(ProtectionLayer layer);
Guid protectionLayerKey(ProtectionLayer layer);
net::IPAddress::Family protectionLayerFamily(ProtectionLayer layer);
// An application-layer (ALE) layer knows the sending program.
bool isApplicationLayer(ProtectionLayer layer);

enum class ProtectionField : std::uint8_t {
  Interface,  // FWPM_CONDITION_IP_LOCAL_INTERFACE
  Remote,     // FWPM_CONDITION_IP_REMOTE_ADDRESS
  Port,       // FWPM_CONDITION_IP_REMOTE_PORT
  LocalPort,  // FWPM_CONDITION_IP_LOCAL_PORT, also the ICMP type
  Protocol,   // FWPM_CONDITION_IP_PROTOCOL
  Flags,      // FWPM_CONDITION_FLAGS
  App,        // FWPM_CONDITION_ALE_APP_ID
};

// "interface", "remote", "port", "local-port", "protocol", "flags", "app".
std::string_view protectionFieldName(ProtectionField field);
Guid protectionFieldKey(ProtectionField field);

enum class ProtectionMatch : std::uint8_t {
  Equal,        // FWP_MATCH_EQUAL
  FlagsAllSet,  // FWP_MATCH_FLAGS_ALL_SET
};

// FWP_CONDITION_FLAG_IS_LOOPBACK.
inline constexpr std::uint32_t kConditionFlagIsLoopback = 1;

// Condition values, one type per value type the filters use.
struct FlagsValue {  // FWP_UINT32
  std::uint32_t flags = 0;
  friend bool operator==(const FlagsValue&, const FlagsValue&) = default;
};
struct LuidValue {  // FWP_UINT64, by reference
  std::uint64_t luid = 0;
  friend bool operator==(const LuidValue&, const LuidValue&) = default;
};
struct IPv4Value {  // FWP_UINT32, host byte order
  std::uint32_t address = 0;
  friend bool operator==(const IPv4Value&, const IPv4Value&) = default;
};
struct IPv6Value {  // FWP_BYTE_ARRAY16_TYPE, network byte order
  std::array<std::uint8_t, 16> address{};
  friend bool operator==(const IPv6Value&, const IPv6Value&) = default;
};
struct IPv6PrefixValue {  // FWP_V6_ADDR_MASK
  std::array<std::uint8_t, 16> address{};
  std::uint8_t length = 0;
  friend bool operator==(const IPv6PrefixValue&, const IPv6PrefixValue&) = default;
};
struct ProtocolValue {  // FWP_UINT8
  std::uint8_t protocol = 0;
  friend bool operator==(const ProtocolValue&, const ProtocolValue&) = default;
};
struct PortValue {  // FWP_UINT16: a port or an ICMP type
  std::uint16_t port = 0;
  friend bool operator==(const PortValue&, const PortValue&) = default;
};
struct AppIdValue {  // FWP_BYTE_BLOB_TYPE
  std::vector<std::uint8_t> blob;
  friend bool operator==(const AppIdValue&, const AppIdValue&) = default;
};
using ProtectionValue = std::variant<FlagsValue, LuidValue, IPv4Value, IPv6Value, IPv6PrefixValue,
                                     ProtocolValue, PortValue, AppIdValue>;

struct ProtectionCondition {
  ProtectionField field = ProtectionField::Flags;
  ProtectionMatch match = ProtectionMatch::Equal;
  ProtectionValue value;
  friend bool operator==(const ProtectionCondition&, const ProtectionCondition&) = default;
};

enum class ProtectionAction : std::uint8_t {
  Permit,  // FWP_ACTION_PERMIT
  Block,   // FWP_ACTION_BLOCK
};

enum class FilterLifetime : std::uint8_t {
  // Kept by the filtering engine across process ends and reboots.
  Persistent,  // FWPM_FILTER_FLAG_PERSISTENT
  // In force while the machine starts, until the engine has loaded the
  // persistent filters.
  BootTime,  // FWPM_FILTER_FLAG_BOOTTIME
};

struct ProtectionFilter {
  unsigned key_index = 0;  // n: the filter's key is protectionFilterKey(n)
  ProtectionLayer layer = ProtectionLayer::ConnectV4;
  std::uint8_t weight = 0;  // FWP_UINT8
  ProtectionAction action = ProtectionAction::Block;
  FilterLifetime lifetime = FilterLifetime::Persistent;
  std::vector<ProtectionCondition> conditions;
  friend bool operator==(const ProtectionFilter&, const ProtectionFilter&) = default;
};

// A plan the filters can be written for: a peer address that is not
// unspecified, a peer port and an interface LUID. Checked before any filter
// is touched, for a release too; invalid_configuration otherwise.
Status checkProtectionPlan(const IPPlan& plan);

// The filter set for `plan` in `form`; `app_id` is the service executable's
// application id (the connect layers' peer permit carries it).
std::vector<ProtectionFilter> emitNetworkProtection(const IPPlan& plan, ProtectionForm form,
                                                    std::span<const std::uint8_t> app_id);

// One line for logs and tests: "3 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 13
// persistent remote=v4:0xc000020a protocol=u8:6 port=u16:443 app=blob:6100".
std::string describeFilter(const ProtectionFilter& filter);

}  // namespace veraro
