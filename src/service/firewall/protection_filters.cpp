/*
 * Builds the list of filter records that both the WFP and the nftables back ends write, plus the
 * key, name and text helpers around those records. emitNetworkProtection walks kProtectionLayers
 * and gives each layer its permits in falling weight, then a catch-all block, numbering keys with
 * one running counter; two boot-time blocks with fixed keys follow the loop. Filter keys come from
 * kProtectionSublayer through protectionFilterKey, and layer and field keys from identifier text
 * parsed by wfpGUID. checkProtectionPlan holds what a plan must satisfy for these records to be
 * filled in, and describeFilter renders one record as a log line.
 */
#include "service/firewall/protection_filters.hpp"

#include <cstdio>
#include <type_traits>
#include <utility>

#include "base/encoding.hpp"

namespace veraro {
namespace {

// Microsoft's published identifiers; parsed once from the text form they are
// documented in, so that each can be checked against the documentation.
Guid fixedGUID(std::string_view text) {
  // value_or keeps this infallible, so each literal below must pass wfpGUID: 36 characters with
  // dashes at 8, 13, 18 and 23.
  const std::optional<Guid> guid = wfpGUID(text);
  // Every caller passes a literal of this file.
  return guid.value_or(Guid{});
}

// Weights of the filter table.
constexpr std::uint8_t kLoopbackWeight = 15;
constexpr std::uint8_t kInterfaceWeight = 14;
constexpr std::uint8_t kPeerWeight = 13;
constexpr std::uint8_t kDiscoveryWeight = 12;
// Zero is the lowest weight, so each layer's catch-all block loses to every permit of that layer
// that matches.
constexpr std::uint8_t kBlockWeight = 0;

// IP protocol numbers, as carried in the Protocol condition.
constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;
constexpr std::uint8_t kICMPv6 = 58;

// Router solicitation, neighbour solicitation, neighbour advertisement.
constexpr std::array<std::uint16_t, 3> kNeighbourDiscoveryTypes = {133, 135, 136};

// Every condition except the loopback flag test is an Equal match built here.
ProtectionCondition equal(ProtectionField field, ProtectionValue value) {
  return {.field = field, .match = ProtectionMatch::Equal, .value = std::move(value)};
}

ProtectionValue addressValue(const net::IPAddress& ip) {
  if (ip.isV4()) {
    return IPv4Value{.address = (std::uint32_t{ip.bytes[0]} << 24U) |
                                (std::uint32_t{ip.bytes[1]} << 16U) |
                                (std::uint32_t{ip.bytes[2]} << 8U) | std::uint32_t{ip.bytes[3]}};
  }
  return IPv6Value{.address = ip.bytes};
}

// The parsed prefix length becomes the mask length: "fe80::/10" gives address fe80:: and length
// 10.
IPv6PrefixValue prefixValue(std::string_view text) {
  const std::optional<net::IPPrefix> prefix = net::IPPrefix::parse(text);
  // Every caller passes a literal of this file.
  return prefix ? IPv6PrefixValue{.address = prefix->address.bytes, .length = prefix->bits}
                : IPv6PrefixValue{};
}

// No zero padding: 6 renders as "0x6", a LUID as up to 16 hex digits.
std::string hex(std::uint64_t value) {
  char text[24];
  // 18 characters at most: always fits.
  (void)std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Prefixes each value with a tag naming its type, so equal numbers of different types print
// differently. The final branch can only be AppIdValue, the one alternative left, printed as hex
// of its blob.
std::string valueText(const ProtectionValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, FlagsValue>) {
          return "flags:" + hex(v.flags);
        } else if constexpr (std::is_same_v<T, LuidValue>) {
          return "luid:" + hex(v.luid);
        } else if constexpr (std::is_same_v<T, IPv4Value>) {
          return "v4:" + hex(v.address);
        } else if constexpr (std::is_same_v<T, IPv6Value>) {
          return "v6:" +
                 net::IPAddress{.family = net::IPAddress::Family::V6, .bytes = v.address}.text();
        } else if constexpr (std::is_same_v<T, IPv6PrefixValue>) {
          return "v6mask:" + net::IPPrefix{.address = {.family = net::IPAddress::Family::V6,
                                                       .bytes = v.address},
                                           .bits = v.length}
                                 .text();
        } else if constexpr (std::is_same_v<T, ProtocolValue>) {
          return "u8:" + std::to_string(v.protocol);
        } else if constexpr (std::is_same_v<T, PortValue>) {
          return "u16:" + std::to_string(v.port);
        } else {
          return "blob:" + hexEncode(v.blob);
        }
      },
      value);
}

}  // namespace

// Only Data1 changes and the other fields are kept: n = 63 turns 0xc4c6d577 into 0xc4c6d5b6, so
// keys 1..64 stay distinct and are recognisable as the service's own.
Guid protectionFilterKey(unsigned n) {
  Guid key = kProtectionSublayer;
  key.data1 += n;
  return key;
}

// Removes the four dashes, hex-decodes the 32 digits that remain and requires exactly 16 bytes.
// The first three groups are read most significant byte first, so the text order is kept:
// "c4c6d577-..." gives Data1 0xc4c6d577. The last eight bytes are copied in order.
std::optional<Guid> wfpGUID(std::string_view text) {
  // 8-4-4-4-12
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 8 && i != 13 && i != 18 && i != 23) {
      digits.push_back(text[i]);
    }
  }
  const std::optional<Bytes> bytes = hexDecode(digits);
  if (!bytes || bytes->size() != 16) {
    return std::nullopt;
  }
  const Bytes& b = *bytes;
  Guid guid;
  guid.data1 = (std::uint32_t{b[0]} << 24U) | (std::uint32_t{b[1]} << 16U) |
               (std::uint32_t{b[2]} << 8U) | std::uint32_t{b[3]};
  // The shifts promote to int, so the result is cast back to 16 bits.
  guid.data2 = static_cast<std::uint16_t>((b[4] << 8U) | b[5]);
  guid.data3 = static_cast<std::uint16_t>((b[6] << 8U) | b[7]);
  for (std::size_t i = 0; i < 8; ++i) {
    guid.data4[i] = b[8 + i];
  }
  return guid;
}

// The inverse of wfpGUID, always written in lower case.
std::string guidText(const Guid& guid) {
  char text[40];
  // Always 36 characters: fits.
  (void)std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0],
                      guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                      guid.data4[6], guid.data4[7]);
  return text;
}

std::string_view protectionLayerName(ProtectionLayer layer) {
  // The return after the switch covers only values outside the enum.
  switch (layer) {
    case ProtectionLayer::ConnectV4:
      return "FWPM_LAYER_ALE_AUTH_CONNECT_V4";
    case ProtectionLayer::ConnectV6:
      return "FWPM_LAYER_ALE_AUTH_CONNECT_V6";
    case ProtectionLayer::TransportV4:
      return "FWPM_LAYER_OUTBOUND_TRANSPORT_V4";
    case ProtectionLayer::TransportV6:
      return "FWPM_LAYER_OUTBOUND_TRANSPORT_V6";
  }
  return "";
}

Guid protectionLayerKey(ProtectionLayer layer) {
  switch (layer) {
    case ProtectionLayer::ConnectV4:
      return fixedGUID("c38d57d1-05a7-4c33-904f-7fbceee60e82");
    case ProtectionLayer::ConnectV6:
      return fixedGUID("4a72393b-319f-44bc-84c3-ba54dcb3b6b4");
    case ProtectionLayer::TransportV4:
      return fixedGUID("09e61aea-d214-46e2-9b21-b26b0b2f28c8");
    case ProtectionLayer::TransportV6:
      return fixedGUID("e1735bde-013f-4655-b351-a49e15762df0");
  }
  return {};
}

net::IPAddress::Family protectionLayerFamily(ProtectionLayer layer) {
  // Every layer that is not one of the two V4 layers counts as V6.
  return layer == ProtectionLayer::ConnectV4 || layer == ProtectionLayer::TransportV4
             ? net::IPAddress::Family::V4
             : net::IPAddress::Family::V6;
}

bool isApplicationLayer(ProtectionLayer layer) {
  return layer == ProtectionLayer::ConnectV4 || layer == ProtectionLayer::ConnectV6;
}

std::string_view protectionFieldName(ProtectionField field) {
  switch (field) {
    case ProtectionField::Interface:
      return "interface";
    case ProtectionField::Remote:
      return "remote";
    case ProtectionField::Port:
      return "port";
    case ProtectionField::LocalPort:
      return "local-port";
    case ProtectionField::Protocol:
      return "protocol";
    case ProtectionField::Flags:
      return "flags";
    case ProtectionField::App:
      return "app";
  }
  return "";
}

Guid protectionFieldKey(ProtectionField field) {
  switch (field) {
    case ProtectionField::Interface:
      return fixedGUID("4cd62a49-59c3-4969-b7f3-bda5d32890a4");
    case ProtectionField::Remote:
      return fixedGUID("b235ae9a-1d64-49b8-a44c-5ff3d9095045");
    case ProtectionField::Port:
      return fixedGUID("c35a604d-d22b-4e1a-91b4-68f674ee674b");
    case ProtectionField::LocalPort:
      return fixedGUID("0c1ba1af-5765-453f-af22-a8f791ac775b");
    case ProtectionField::Protocol:
      return fixedGUID("3971ef2b-623e-4f9a-8cb1-6e79b806b9a7");
    case ProtectionField::Flags:
      return fixedGUID("632ce23b-5167-435c-86d7-e903684aa80c");
    case ProtectionField::App:
      return fixedGUID("d78e1e87-8644-4ea5-9437-d809ecefc971");
  }
  return {};
}

// The peer problem is reported before the LUID check, so a plan failing both reports only the peer
// problem.
Status checkProtectionPlan(const IPPlan& plan) {
  if (const auto problem = peerEndProblem(plan)) {
    return fail(Code::Config, "protection: " + std::string(*problem));
  }
  if (plan.interface_info.interface_luid == 0) {
    return fail(Code::Config, "protection: the plan has no interface LUID");
  }
  return {};
}

// For one layer the counts are loopback 1, interface 1 (Tunnel only), peer 1 (peer's family only),
// DHCP 1, neighbour discovery 6 (V6 only) and block 1. A Tunnel plan with an IPv4 peer therefore
// gives 5 + 10 + 5 + 10 = 30 counted filters, and no plan gives more than 31, well below the fixed
// keys 63 and 64.
std::vector<ProtectionFilter> emitNetworkProtection(const IPPlan& plan, ProtectionForm form,
                                                    std::span<const std::uint8_t> app_id) {
  std::vector<ProtectionFilter> filters;
  // Pre-incremented, so keys start at 1 and follow the order of the add calls; reordering the
  // calls renumbers every later filter.
  unsigned n = 0;
  const auto add = [&](ProtectionLayer layer, std::uint8_t weight, ProtectionAction action,
                       std::vector<ProtectionCondition> conditions) {
    filters.push_back({.key_index = ++n,
                       .layer = layer,
                       .weight = weight,
                       .action = action,
                       .lifetime = FilterLifetime::Persistent,
                       .conditions = std::move(conditions)});
  };
  for (const ProtectionLayer layer : kProtectionLayers) {
    const bool v4 = protectionLayerFamily(layer) == net::IPAddress::Family::V4;
    add(layer, kLoopbackWeight, ProtectionAction::Permit,
        {{.field = ProtectionField::Flags,
          .match = ProtectionMatch::FlagsAllSet,
          .value = FlagsValue{.flags = kConditionFlagIsLoopback}}});
    // Only the Tunnel form lets everything through the tunnel interface; in any other form only
    // loopback, the peer and discovery traffic pass.
    if (form == ProtectionForm::Tunnel) {
      add(layer, kInterfaceWeight, ProtectionAction::Permit,
          {equal(ProtectionField::Interface,
                 LuidValue{.luid = plan.interface_info.interface_luid})});
    }
    // The peer permit is TCP to the plan's peer and port, on the layers of the peer's own family
    // only.
    if (protectionLayerFamily(layer) == plan.peer.family) {
      std::vector<ProtectionCondition> peer{
          equal(ProtectionField::Remote, addressValue(plan.peer)),
          equal(ProtectionField::Protocol, ProtocolValue{.protocol = kTCP}),
          equal(ProtectionField::Port, PortValue{.port = plan.peer_port})};
      // Only the connect layers carry the application id, so the transport-layer peer permit
      // matches any program sending to the peer.
      if (isApplicationLayer(layer)) {
        peer.push_back(
            equal(ProtectionField::App, AppIdValue{.blob = {app_id.begin(), app_id.end()}}));
      }
      add(layer, kPeerWeight, ProtectionAction::Permit, std::move(peer));
    }
    // DHCP (client 68 to server 67, broadcast) or DHCPv6 (546 to 547, the
    // all-servers-and-relays group).
    add(layer, kDiscoveryWeight, ProtectionAction::Permit,
        {equal(ProtectionField::Protocol, ProtocolValue{.protocol = kUDP}),
         equal(ProtectionField::LocalPort, PortValue{.port = std::uint16_t(v4 ? 68 : 546)}),
         equal(ProtectionField::Port, PortValue{.port = std::uint16_t(v4 ? 67 : 547)}),
         equal(ProtectionField::Remote, v4 ? addressValue(net::IPAddress::v4({255, 255, 255, 255}))
                                           : addressValue(*net::IPAddress::parse("ff02::1:2")))});
    if (!v4) {
      // ICMPv6 types go in the LocalPort field: three types for each of the two prefixes gives six
      // permits per V6 layer.
      for (const std::string_view prefix : {"fe80::/10", "ff02::/16"}) {
        for (const std::uint16_t type : kNeighbourDiscoveryTypes) {
          add(layer, kDiscoveryWeight, ProtectionAction::Permit,
              {equal(ProtectionField::Protocol, ProtocolValue{.protocol = kICMPv6}),
               equal(ProtectionField::LocalPort, PortValue{.port = type}),
               equal(ProtectionField::Remote, prefixValue(prefix))});
        }
      }
    }
    // No conditions, so it matches every packet the permits above let fall through.
    add(layer, kBlockWeight, ProtectionAction::Block, {});
  }
  // Added after the loop with fixed keys, outside the counter, and on the two transport layers
  // only.
  for (const auto& [layer, key] : {std::pair{ProtectionLayer::TransportV4, kBootTimeKeyV4},
                                   std::pair{ProtectionLayer::TransportV6, kBootTimeKeyV6}}) {
    filters.push_back({.key_index = key,
                       .layer = layer,
                       .weight = kBlockWeight,
                       .action = ProtectionAction::Block,
                       .lifetime = FilterLifetime::BootTime,
                       .conditions = {}});
  }
  return filters;
}

std::string describeFilter(const ProtectionFilter& filter) {
  // The fields are written as key, layer name, action, weight and lifetime, then the conditions in
  // record order, with "&=" for a FlagsAllSet match.
  std::string line = std::to_string(filter.key_index);
  line += ' ';
  line += protectionLayerName(filter.layer);
  line += filter.action == ProtectionAction::Permit ? " permit " : " block ";
  line += std::to_string(filter.weight);
  line += filter.lifetime == FilterLifetime::Persistent ? " persistent" : " boot-time";
  for (const ProtectionCondition& condition : filter.conditions) {
    line += ' ';
    line += protectionFieldName(condition.field);
    line += condition.match == ProtectionMatch::Equal ? "=" : "&=";
    line += valueText(condition.value);
  }
  return line;
}

}  // namespace veraro
