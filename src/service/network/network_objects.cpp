/*
 * Converts the journal's network objects between memory and JSON: object keys to and from compact
 * text, and each kind's state to and from a JSON object. Encoding writes whatever the caller
 * supplies. Decoding is strict: a key or state must carry exactly the members its kind needs, with
 * values in range, or the call returns a refusal carrying a network_message text. Small helpers
 * read one typed member or check a link name. Two mappings turn a route's origin and an address's
 * permanence into the journal's words.
 */
#include "service/network/network_objects.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace veraro {

namespace {

// A key is 1 to 512 bytes in the journal.
constexpr std::size_t kMaxKeyBytes = 512;
// The longest link name the kernel takes (IFNAMSIZ - 1).
constexpr std::size_t kMaxLinkName = 15;

// Every refusal in this file goes through here, so the message is the whole detail of the plain
// error.
std::unexpected<Error> refuse(std::string_view message) {
  return fail(Error::plain(std::string(message)));
}

// A name passes only when it is 1 to 15 bytes, is not "." or "..", and every byte is printable
// ASCII other than '/' and ':'. For example, "eth0" passes, while "my link" fails on the space and
// a 16-byte name fails on length.
bool validLinkName(std::string_view name) {
  if (name.empty() || name.size() > kMaxLinkName || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  return true;
}

// The member `name` as a string; none when it is missing or not a string.
std::optional<std::string> stringMember(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Only integer JSON numbers count, so 1.0 or "5" yield none. An unsigned value above the int64
// maximum, such as 2^63, also yields none rather than wrapping to a negative number.
std::optional<std::int64_t> integerMember(const json::Value& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// `object` has exactly the members `names`, in any order.
bool hasExactly(const json::Value& object, std::initializer_list<std::string_view> names) {
  // Equal counts plus every listed name being present leave no room for another member, since
  // object keys are unique.
  if (!object.is_object() || object.size() != names.size()) {
    return false;
  }
  for (const std::string_view name : names) {
    if (!object.contains(name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view familyText(IPFamily family) {
  return family == IPFamily::V4 ? "IPv4" : "IPv6";
}

net::IPAddress unspecifiedAddress(IPFamily family) {
  net::IPAddress out;
  out.family = family;
  return out;
}

net::IPPrefix hostPrefix(const net::IPAddress& address) {
  return net::IPPrefix{address, static_cast<std::uint8_t>(address.isV4() ? 32 : 128)};
}

// Address, Prefix and NextHop are written only when set, and decodeObjectKey insists on exactly
// the ones the kind needs. A key built with the wrong optionals therefore encodes but will not
// decode.
std::string encodeObjectKey(const ObjectKey& key) {
  json::Value out = json::Value::object();
  out["Kind"] = key.kind;
  out["Index"] = key.index;
  out["Name"] = key.name;
  out["Family"] = std::string(familyText(key.family));
  if (key.address) {
    out["Address"] = key.address->text();
  }
  if (key.prefix) {
    out["Prefix"] = key.prefix->text();
  }
  if (key.next_hop) {
    out["NextHop"] = key.next_hop->text();
  }
  return out.dump();
}

Result<ObjectKey> decodeObjectKey(std::string_view text) {
  if (text.empty() || text.size() > kMaxKeyBytes) {
    return refuse(network_message::kInvalidKey);
  }
  auto parsed = json::parseStrict(text, kMaxKeyBytes, 1);
  if (!parsed || !parsed->is_object()) {
    return refuse(network_message::kInvalidKey);
  }
  const json::Value& object = *parsed;
  ObjectKey key;
  const auto kind = stringMember(object, "Kind");
  if (!kind) {
    return refuse(network_message::kInvalidKey);
  }
  key.kind = *kind;
  // The kind is checked before the name, so an unknown kind reports kUnknownKind even when the
  // name is bad too.
  if (key.kind != kInterfaceKind && key.kind != kAddressKind && key.kind != kRouteKind &&
      key.kind != kDNSKind) {
    return refuse(network_message::kUnknownKind);
  }
  const auto name = stringMember(object, "Name");
  if (!name || !validLinkName(*name)) {
    return refuse(network_message::kInvalidAdapter);
  }
  key.name = *name;
  const auto index = integerMember(object, "Index");
  const auto family = stringMember(object, "Family");
  // The index must lie between 0 and the uint32 maximum, which makes the cast below exact. Any
  // family text other than the two spellings is refused.
  if (!index || *index < 0 || *index > std::numeric_limits<std::uint32_t>::max() || !family ||
      (*family != "IPv4" && *family != "IPv6")) {
    return refuse(network_message::kInvalidKey);
  }
  key.index = static_cast<std::uint32_t>(*index);
  key.family = *family == "IPv4" ? IPFamily::V4 : IPFamily::V6;

  // Yields none when the member is missing, when it does not parse, and when it parses to the
  // other family, so the callers' single check refuses all three cases.
  const auto ofFamily = [&](const std::optional<std::string>& member) {
    std::optional<net::IPAddress> ip;
    if (member) {
      ip = net::IPAddress::parse(*member);
    }
    if (ip && ip->family != key.family) {
      ip.reset();
    }
    return ip;
  };
  if (key.kind == kAddressKind) {
    key.address = ofFamily(stringMember(object, "Address"));
    // Checking the exact member set after reading the address refuses extra members, for example
    // an address key that also carries a Prefix.
    if (!key.address || !hasExactly(object, {"Kind", "Index", "Name", "Family", "Address"})) {
      return refuse(network_message::kInvalidKey);
    }
  } else if (key.kind == kRouteKind) {
    key.next_hop = ofFamily(stringMember(object, "NextHop"));
    if (const auto prefix = stringMember(object, "Prefix")) {
      key.prefix = net::IPPrefix::parse(*prefix);
    }
    // A route needs a prefix of the key's family that passes canonical(), and it needs a next hop.
    // An on-link route still names one: the unspecified address.
    if (!key.prefix || key.prefix->address.family != key.family || !key.prefix->canonical() ||
        !key.next_hop ||
        !hasExactly(object, {"Kind", "Index", "Name", "Family", "Prefix", "NextHop"})) {
      return refuse(network_message::kInvalidKey);
    }
  } else if (!hasExactly(object, {"Kind", "Index", "Name", "Family"})) {
    return refuse(network_message::kInvalidKey);
  }
  return key;
}

json::Value interfaceState(std::int64_t mtu) {
  json::Value out = json::Value::object();
  out["MTU"] = mtu;
  out["Dhcp"] = std::string(kSettingDisabled);
  out["AutomaticMetric"] = std::string(kSettingDisabled);
  out["Metric"] = kTunnelMetric;
  out["RouterDiscovery"] = std::string(kSettingDisabled);
  return out;
}

json::Value addressState(std::uint8_t prefix_length, bool skip_as_source,
                         std::string_view prefix_origin) {
  json::Value out = json::Value::object();
  out["Prefix"] = prefix_length;
  out["SkipAsSource"] = skip_as_source;
  out["PrefixOrigin"] = std::string(prefix_origin);
  return out;
}

json::Value routeState(std::int64_t metric, std::string_view protocol) {
  json::Value out = json::Value::object();
  out["Metric"] = metric;
  out["Protocol"] = std::string(protocol);
  return out;
}

// An empty list gives an empty Servers string, which dnsServers reads back as no servers.
json::Value dnsState(const std::vector<net::IPAddress>& servers) {
  std::string joined;
  for (const net::IPAddress& server : servers) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += server.text();
  }
  json::Value out = json::Value::object();
  out["Servers"] = joined;
  return out;
}

Result<InterfaceFields> interfaceFields(const json::Value& state) {
  if (!hasExactly(state, {"MTU", "Dhcp", "AutomaticMetric", "Metric", "RouterDiscovery"})) {
    return refuse(network_message::kInvalidState);
  }
  const auto mtu = integerMember(state, "MTU");
  // The MTU must lie between 1 and the int32 maximum; zero, negatives and larger values refuse the
  // state.
  if (!mtu || *mtu <= 0 || *mtu > std::numeric_limits<std::int32_t>::max()) {
    return refuse(network_message::kInvalidState);
  }
  return InterfaceFields{*mtu};
}

Result<AddressFields> addressFields(const json::Value& state) {
  if (!hasExactly(state, {"Prefix", "SkipAsSource", "PrefixOrigin"})) {
    return refuse(network_message::kInvalidState);
  }
  const auto prefix = integerMember(state, "Prefix");
  // The iterator is dereferenced unchecked because hasExactly above has already proved that
  // SkipAsSource is present.
  const auto skip = state.find("SkipAsSource");
  // The prefix length is held to 0..128 whatever the family, which also keeps the uint8 cast
  // exact.
  if (!prefix || *prefix < 0 || *prefix > 128 || !skip->is_boolean()) {
    return refuse(network_message::kInvalidState);
  }
  return AddressFields{static_cast<std::uint8_t>(*prefix), skip->get<bool>()};
}

Result<RouteFields> routeFields(const json::Value& state) {
  if (!hasExactly(state, {"Metric", "Protocol"})) {
    return refuse(network_message::kInvalidState);
  }
  const auto metric = integerMember(state, "Metric");
  // The metric must lie between 0 and the uint32 maximum. Protocol only has to be present; it is
  // never read.
  if (!metric || *metric < 0 || *metric > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(network_message::kInvalidState);
  }
  return RouteFields{*metric};
}

Result<std::vector<net::IPAddress>> dnsServers(const json::Value& state, IPFamily family) {
  if (!hasExactly(state, {"Servers"})) {
    return refuse(network_message::kInvalidState);
  }
  const auto text = stringMember(state, "Servers");
  if (!text) {
    return refuse(network_message::kInvalidState);
  }
  // Empty or blank: none. Otherwise addresses of the family, separated by
  // commas, as dnsState writes them.
  std::vector<net::IPAddress> out;
  if (text->find_first_not_of(" \t") == std::string::npos) {
    return out;
  }
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const auto ip = net::IPAddress::parse(rest.substr(0, comma));
    if (!ip || ip->family != family) {
      return refuse(network_message::kInvalidState);
    }
    out.push_back(*ip);
    if (comma == std::string_view::npos) {
      return out;
    }
    rest.remove_prefix(comma + 1);
  }
}

std::string_view routeProtocolText(RouteOrigin origin) {
  // Boot and Static both become kManualRoute. Other, and any value outside the enumerators, falls
  // through to "Other".
  switch (origin) {
    case RouteOrigin::Kernel:
      return "Local";
    case RouteOrigin::Boot:
    case RouteOrigin::Static:
      return kManualRoute;
    case RouteOrigin::Dhcp:
      return "Dhcp";
    case RouteOrigin::RouterAdvertisement:
      return "RouterAdvertisement";
    case RouteOrigin::Other:
      break;
  }
  return "Other";
}

std::string_view addressOriginText(const NetworkAddress& address) {
  // Permanent addresses are reported as manual. A learnt one is taken to come from DHCP for IPv4
  // and from router advertisements for IPv6.
  if (address.permanent) {
    return kManualAddress;
  }
  return address.address.isV4() ? "Dhcp" : "RouterAdvertisement";
}

}  // namespace veraro
