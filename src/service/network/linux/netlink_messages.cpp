/*
 * Builds rtnetlink requests and reads the kernel's replies into a Replies. Each builder starts a
 * header in a Request's buffer with libmnl, adds the fixed family header (rtmsg, ifaddrmsg or
 * ifinfomsg), then attributes; Request::bytes() later yields exactly nlmsg_len bytes of it. Dumps
 * use NLM_F_DUMP, changes ask for an acknowledgement, and additions also carry NLM_F_CREATE |
 * NLM_F_EXCL. readReplies first checks the length of every message in a datagram, then has
 * mnl_cb_run pass each one to readLink, readAddress or readRoute, which append to the one Replies
 * and fail the datagram with EBADMSG on malformed content.
 */
#include "service/network/linux/netlink_messages.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "service/network/network_objects.hpp"

namespace veraro::netlink {

namespace {

// An address lifetime without end.
constexpr std::uint32_t kForever = 0xFFFFFFFFU;
constexpr std::uint16_t kRequestFlags = NLM_F_REQUEST | NLM_F_ACK;
// NLM_F_EXCL makes the kernel refuse an object that already exists (EEXIST) instead of changing
// it.
constexpr std::uint16_t kCreateFlags = kRequestFlags | NLM_F_CREATE | NLM_F_EXCL;

std::uint8_t familyOf(IPFamily family) {
  return family == IPFamily::V4 ? AF_INET : AF_INET6;
}

// 4 or 16 bytes: what putAddress writes and the exact payload length addressAttribute demands.
std::size_t addressLength(IPFamily family) {
  return family == IPFamily::V4 ? 4 : 16;
}

// Starts the message in `request` and returns its header.
nlmsghdr* start(Request& request, std::uint16_t type, std::uint16_t flags, std::uint32_t sequence) {
  // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len to its size; every later put grows
  // nlmsg_len, which Request::bytes relies on.
  nlmsghdr* header = mnl_nlmsg_put_header(request.buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  header->nlmsg_seq = sequence;
  return header;
}

template <class FixedHeader>
FixedHeader* fixedHeader(nlmsghdr* header) {
  // The extra header is zeroed and counted in nlmsg_len, so any field the builders leave alone is
  // sent as 0.
  return static_cast<FixedHeader*>(mnl_nlmsg_put_extra_header(header, sizeof(FixedHeader)));
}

void putAddress(nlmsghdr* header, std::uint16_t type, const net::IPAddress& address) {
  mnl_attr_put(header, type, addressLength(address.family), address.bytes.data());
}

// Serves both adding and removing: each carries the destination, output link, optional gateway and
// metric in the main table; only protocol and scope differ.
Request routeRequest(std::uint16_t type, std::uint16_t flags, const NetworkRoute& route,
                     std::uint32_t sequence) {
  Request request;
  nlmsghdr* header = start(request, type, flags, sequence);
  auto* message = fixedHeader<rtmsg>(header);
  const IPFamily family = route.destination.address.family;
  message->rtm_family = familyOf(family);
  message->rtm_dst_len = route.destination.bits;
  message->rtm_table = RT_TABLE_MAIN;
  message->rtm_type = RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    message->rtm_protocol = RTPROT_STATIC;
    // A route onto the link without a gateway is a link-scope route (IPv4).
    message->rtm_scope =
        route.gateway || family == IPFamily::V6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    // On deletion RT_SCOPE_NOWHERE lets a route of any scope match, so a link-scope route added
    // here is removed by the same builder.
    message->rtm_scope = RT_SCOPE_NOWHERE;
  }
  putAddress(header, RTA_DST, route.destination.address);
  mnl_attr_put_u32(header, RTA_OIF, route.link);
  if (route.gateway) {
    putAddress(header, RTA_GATEWAY, *route.gateway);
  }
  mnl_attr_put_u32(header, RTA_PRIORITY, route.metric);
  return request;
}

Request addressRequest(std::uint16_t type, std::uint16_t flags, const NetworkAddress& address,
                       std::uint32_t sequence) {
  Request request;
  nlmsghdr* header = start(request, type, flags, sequence);
  auto* message = fixedHeader<ifaddrmsg>(header);
  message->ifa_family = familyOf(address.address.family);
  message->ifa_prefixlen = address.prefix_length;
  message->ifa_scope = RT_SCOPE_UNIVERSE;
  message->ifa_index = address.link;
  // Both attributes carry the same address, so the kernel records no separate peer, as on a link
  // that is not point-to-point.
  putAddress(header, IFA_LOCAL, address.address);
  putAddress(header, IFA_ADDRESS, address.address);
  if (type == RTM_NEWADDR) {
    // The transaction makes its routes itself; IPv6 skips duplicate address
    // detection on a link that has no neighbours to ask.
    std::uint32_t extra = IFA_F_NOPREFIXROUTE;
    if (address.address.family == IPFamily::V6) {
      extra |= IFA_F_NODAD;
    }
    mnl_attr_put_u32(header, IFA_FLAGS, extra);
    // A preferred lifetime of 0 with an endless valid lifetime keeps the address but deprecated;
    // readAddress sees this back as IFA_F_DEPRECATED.
    if (address.deprecated) {
      const ifa_cacheinfo lifetimes{
          .ifa_prefered = 0, .ifa_valid = kForever, .cstamp = 0, .tstamp = 0};
      mnl_attr_put(header, IFA_CACHEINFO, sizeof lifetimes, &lifetimes);
    }
  }
  return request;
}

// The attributes of one message, by type; later ones of a type win.
template <std::size_t Max>
struct Attributes {
  // Max + 1 slots so that type Max itself has a place; collect drops any higher type.
  std::array<const nlattr*, Max + 1> by_type{};

  // Always MNL_CB_OK: an unknown attribute type is skipped, never an error.
  static int collect(const nlattr* attribute, void* data) {
    auto* self = static_cast<Attributes*>(data);
    const std::uint16_t type = mnl_attr_get_type(attribute);
    if (type <= Max) {
      self->by_type[type] = attribute;
    }
    return MNL_CB_OK;
  }
  // nullptr when the message had no attribute of that type.
  [[nodiscard]] const nlattr* operator[](std::size_t type) const { return by_type[type]; }
};

template <std::size_t Max>
bool parseAttributes(const nlmsghdr* header, std::size_t fixed_size, Attributes<Max>& out) {
  // The readers copy the fixed header right after this, so a shorter payload has to be refused
  // here.
  if (mnl_nlmsg_get_payload_len(header) < fixed_size) {
    return false;
  }
  // collect never stops the walk, so anything below MNL_CB_OK means mnl_attr_parse found a
  // malformed attribute.
  return mnl_attr_parse(header, static_cast<unsigned>(fixed_size), &Attributes<Max>::collect,
                        &out) >= MNL_CB_OK;
}

// An absent attribute succeeds and leaves `out` as it was, so callers set the default first;
// readRoute, for one, keeps rtm_table when RTA_TABLE is missing.
bool u32Attribute(const nlattr* attribute, std::uint32_t& out) {
  if (attribute == nullptr) {
    return true;
  }
  if (mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) {
    return false;
  }
  out = mnl_attr_get_u32(attribute);
  return true;
}

// Absent and wrong length both give nullopt; a 16-byte payload in an IPv4 message, for example, is
// refused.
std::optional<net::IPAddress> addressAttribute(const nlattr* attribute, IPFamily family) {
  if (attribute == nullptr || mnl_attr_get_payload_len(attribute) != addressLength(family)) {
    return std::nullopt;
  }
  net::IPAddress out;
  out.family = family;
  std::memcpy(out.bytes.data(), mnl_attr_get_payload(attribute), addressLength(family));
  return out;
}

// Any other family gives nullopt, and the readers then skip the message rather than fail.
std::optional<IPFamily> ipFamily(std::uint8_t family) {
  if (family == AF_INET) {
    return IPFamily::V4;
  }
  if (family == AF_INET6) {
    return IPFamily::V6;
  }
  return std::nullopt;
}

RouteOrigin routeOrigin(std::uint8_t protocol) {
  switch (protocol) {
    case RTPROT_KERNEL:
      return RouteOrigin::Kernel;
    case RTPROT_BOOT:
      return RouteOrigin::Boot;
    case RTPROT_STATIC:
      return RouteOrigin::Static;
    case RTPROT_DHCP:
      return RouteOrigin::Dhcp;
    case RTPROT_RA:
      return RouteOrigin::RouterAdvertisement;
    default:
      return RouteOrigin::Other;
  }
}

// What readMessage receives through mnl_cb_run's data pointer.
struct Reading {
  Replies* out;
  std::uint32_t sequence;
};

// Fails the whole reply for a link without a NUL-terminated name of at most IFNAMSIZ bytes (the
// NUL counted); a missing IFLA_MTU leaves the MTU 0.
bool readLink(const nlmsghdr* header, Replies& out) {
  Attributes<IFLA_MAX> attributes;
  if (!parseAttributes(header, sizeof(ifinfomsg), attributes)) {
    return false;
  }
  ifinfomsg message{};
  std::memcpy(&message, mnl_nlmsg_get_payload(header), sizeof message);
  NetworkLink link;
  link.index = static_cast<std::uint32_t>(message.ifi_index);
  const nlattr* name = attributes[IFLA_IFNAME];
  if (name == nullptr || mnl_attr_validate(name, MNL_TYPE_NUL_STRING) < 0 ||
      mnl_attr_get_payload_len(name) > IFNAMSIZ) {
    return false;
  }
  link.name = mnl_attr_get_str(name);
  std::uint32_t mtu = 0;
  if (!u32Attribute(attributes[IFLA_MTU], mtu)) {
    return false;
  }
  link.mtu = mtu;
  // Only the kind inside IFLA_LINKINFO is read, and only when present.
  if (const nlattr* info = attributes[IFLA_LINKINFO]; info != nullptr) {
    Attributes<IFLA_INFO_MAX> nested;
    if (mnl_attr_validate(info, MNL_TYPE_NESTED) < 0 ||
        mnl_attr_parse_nested(info, &Attributes<IFLA_INFO_MAX>::collect, &nested) < MNL_CB_OK) {
      return false;
    }
    if (const nlattr* kind = nested[IFLA_INFO_KIND]; kind != nullptr) {
      if (mnl_attr_validate(kind, MNL_TYPE_NUL_STRING) < 0) {
        return false;
      }
      link.kind = mnl_attr_get_str(kind);
    }
  }
  out.links.push_back(std::move(link));
  return true;
}

bool readAddress(const nlmsghdr* header, Replies& out) {
  Attributes<IFA_MAX> attributes;
  if (!parseAttributes(header, sizeof(ifaddrmsg), attributes)) {
    return false;
  }
  ifaddrmsg message{};
  std::memcpy(&message, mnl_nlmsg_get_payload(header), sizeof message);
  const auto family = ipFamily(message.ifa_family);
  if (!family) {
    return true;  // not an IP address
  }
  // An IPv4 prefix of 33, for example, is malformed and fails the reply.
  if (message.ifa_prefixlen > (*family == IPFamily::V4 ? 32 : 128)) {
    return false;
  }
  // IFA_LOCAL is the address itself; IFA_ADDRESS the far end on a
  // point-to-point link, or the address when there is no IFA_LOCAL.
  const nlattr* own =
      attributes[IFA_LOCAL] != nullptr ? attributes[IFA_LOCAL] : attributes[IFA_ADDRESS];
  const auto address = addressAttribute(own, *family);
  // Starts from the 8-bit ifa_flags; IFA_FLAGS, when present, replaces it with 32 bits, which
  // flags such as IFA_F_NOPREFIXROUTE need.
  std::uint32_t flags = message.ifa_flags;
  if (!address || !u32Attribute(attributes[IFA_FLAGS], flags)) {
    return false;
  }
  out.addresses.push_back(NetworkAddress{.link = message.ifa_index,
                                         .address = *address,
                                         .prefix_length = message.ifa_prefixlen,
                                         .deprecated = (flags & IFA_F_DEPRECATED) != 0,
                                         .permanent = (flags & IFA_F_PERMANENT) != 0});
  return true;
}

// With `lookup`, only the answer's output link and gateway are kept as the host path; in a dump,
// only unicast routes of the main table that are not cached clones are appended.
bool readRoute(const nlmsghdr* header, Replies& out, bool lookup) {
  Attributes<RTA_MAX> attributes;
  if (!parseAttributes(header, sizeof(rtmsg), attributes)) {
    return false;
  }
  rtmsg message{};
  std::memcpy(&message, mnl_nlmsg_get_payload(header), sizeof message);
  const auto family = ipFamily(message.rtm_family);
  if (!family) {
    return true;
  }
  if (message.rtm_dst_len > (*family == IPFamily::V4 ? 32 : 128)) {
    return false;
  }
  // rtm_table has 8 bits; RTA_TABLE, when present, gives the full table id, so a table above 255
  // is not taken for another.
  std::uint32_t table = message.rtm_table;
  std::uint32_t link = 0;
  std::uint32_t metric = 0;
  if (!u32Attribute(attributes[RTA_TABLE], table) || !u32Attribute(attributes[RTA_OIF], link) ||
      !u32Attribute(attributes[RTA_PRIORITY], metric)) {
    return false;
  }
  // A default route carries no RTA_DST: the destination stays the unspecified address with length
  // 0, as in ::/0.
  net::IPPrefix destination{.address = unspecifiedAddress(*family), .bits = message.rtm_dst_len};
  if (attributes[RTA_DST] != nullptr) {
    const auto dst = addressAttribute(attributes[RTA_DST], *family);
    if (!dst) {
      return false;
    }
    destination.address = *dst;
  }
  std::optional<net::IPAddress> gateway;
  if (attributes[RTA_GATEWAY] != nullptr) {
    gateway = addressAttribute(attributes[RTA_GATEWAY], *family);
    if (!gateway) {
      return false;
    }
  }
  if (lookup) {
    // Any other answer type, such as unreachable, leaves out.path as it was.
    if (message.rtm_type == RTN_UNICAST || message.rtm_type == RTN_LOCAL) {
      out.path = HostPath{link, gateway};
    }
    return true;
  }
  if (table != RT_TABLE_MAIN || message.rtm_type != RTN_UNICAST ||
      (message.rtm_flags & RTM_F_CLONED) != 0) {
    return true;
  }
  out.routes.push_back(NetworkRoute{.link = link,
                                    .destination = destination,
                                    .gateway = gateway,
                                    .metric = metric,
                                    .origin = routeOrigin(message.rtm_protocol)});
  return true;
}

int readMessage(const nlmsghdr* header, void* data) {
  auto* reading = static_cast<Reading*>(data);
  bool fits = true;
  // Any other message type is passed over here; mnl_cb_run itself handles NLMSG_ERROR and
  // NLMSG_DONE.
  switch (header->nlmsg_type) {
    case RTM_NEWLINK:
      fits = readLink(header, *reading->out);
      break;
    case RTM_NEWADDR:
      fits = readAddress(header, *reading->out);
      break;
    case RTM_NEWROUTE:
      // A lookup answers with one message that is not part of a dump.
      fits = readRoute(header, *reading->out, (header->nlmsg_flags & NLM_F_MULTI) == 0);
      break;
    default:
      break;
  }
  if (!fits) {
    // mnl_cb_run returns only MNL_CB_ERROR, so the cause travels in errno, which readReplies turns
    // into the error.
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

}  // namespace

std::span<const std::uint8_t> Request::bytes() const {
  nlmsghdr header{};
  std::memcpy(&header, buffer.data(), sizeof header);
  // Exactly nlmsg_len bytes, the length the puts have kept current, not the whole buffer.
  return std::span(buffer.data(), header.nlmsg_len);
}

Request dumpLinks(std::uint32_t sequence) {
  Request request;
  nlmsghdr* header = start(request, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, sequence);
  // AF_UNSPEC asks for every link, whatever its family.
  fixedHeader<ifinfomsg>(header)->ifi_family = AF_UNSPEC;
  // Only what is read here: no statistics.
  mnl_attr_put_u32(header, IFLA_EXT_MASK, 0);
  return request;
}

Request dumpAddresses(IPFamily family, std::uint32_t sequence) {
  Request request;
  nlmsghdr* header = start(request, RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, sequence);
  // The family in the fixed header limits the dump to addresses of that family.
  fixedHeader<ifaddrmsg>(header)->ifa_family = familyOf(family);
  return request;
}

Request dumpRoutes(IPFamily family, std::uint32_t sequence) {
  Request request;
  nlmsghdr* header = start(request, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, sequence);
  // The family in the fixed header limits the dump to routes of that family.
  fixedHeader<rtmsg>(header)->rtm_family = familyOf(family);
  return request;
}

Request routeTo(const net::IPAddress& host, std::uint32_t sequence) {
  Request request;
  // The acknowledgement after the answer ends the exchange.
  nlmsghdr* header = start(request, RTM_GETROUTE, kRequestFlags, sequence);
  auto* message = fixedHeader<rtmsg>(header);
  message->rtm_family = familyOf(host.family);
  // A full-length prefix names one host: 32 bits for IPv4, 128 for IPv6. The single RTM_NEWROUTE
  // answer lacks NLM_F_MULTI, which readMessage takes as a lookup.
  message->rtm_dst_len = static_cast<unsigned char>(addressLength(host.family) * 8);
  putAddress(header, RTA_DST, host);
  return request;
}

Request setMTU(std::uint32_t link, std::uint32_t mtu, std::uint32_t sequence) {
  Request request;
  // RTM_NEWLINK without NLM_F_CREATE changes the existing link with this index; only IFLA_MTU is
  // sent, so nothing else of the link is touched.
  nlmsghdr* header = start(request, RTM_NEWLINK, kRequestFlags, sequence);
  auto* message = fixedHeader<ifinfomsg>(header);
  message->ifi_family = AF_UNSPEC;
  message->ifi_index = static_cast<int>(link);
  mnl_attr_put_u32(header, IFLA_MTU, mtu);
  return request;
}

Request addAddress(const NetworkAddress& address, std::uint32_t sequence) {
  return addressRequest(RTM_NEWADDR, kCreateFlags, address, sequence);
}

Request removeAddress(const NetworkAddress& address, std::uint32_t sequence) {
  // Removal carries no create flags; the address and prefix sent are those addAddress would send.
  return addressRequest(RTM_DELADDR, kRequestFlags, address, sequence);
}

Request addRoute(const NetworkRoute& route, std::uint32_t sequence) {
  return routeRequest(RTM_NEWROUTE, kCreateFlags, route, sequence);
}

Request removeRoute(const NetworkRoute& route, std::uint32_t sequence) {
  return routeRequest(RTM_DELROUTE, kRequestFlags, route, sequence);
}

// Done means mnl_cb_run stopped at NLMSG_DONE or the acknowledgement; More means another datagram
// belongs to the same exchange. A message whose sequence or port differs from the given ones fails
// inside mnl_cb_run.
Result<ReplyProgress> readReplies(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                  std::uint32_t port, Replies& out) {
  // libmnl takes a message length that reads as negative as an int for one
  // that fits, and then steps far outside the datagram; the lengths are
  // checked here first.
  if (datagram.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(Error::fromErrno("netlink reply", EBADMSG));
  }
  // This walk only checks lengths; nothing is parsed until every message is known to fit.
  for (std::size_t offset = 0; offset < datagram.size();) {
    nlmsghdr header{};
    if (datagram.size() - offset < sizeof header) {
      return fail(Error::fromErrno("netlink reply", EBADMSG));
    }
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    // Attributes are read up to the message's aligned end, so that end must
    // lie in the datagram too (the kernel pads every message).
    const std::size_t left = datagram.size() - offset;
    // Rounds up to 4 bytes: an nlmsg_len of 21 pads to 24, and a last message whose padding would
    // pass the datagram's end is refused.
    const std::size_t padded = (std::size_t{header.nlmsg_len} + 3U) & ~std::size_t{3};
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > left || padded > left) {
      return fail(Error::fromErrno("netlink reply", EBADMSG));
    }
    offset += padded;
  }
  Reading reading{&out, sequence};
  // Cleared so that a stale errno is not reported; when libmnl fails without setting one, EBADMSG
  // is used.
  errno = 0;
  const int result =
      mnl_cb_run(datagram.data(), datagram.size(), sequence, port, &readMessage, &reading);
  if (result == MNL_CB_ERROR) {
    return fail(Error::fromErrno("netlink reply", errno != 0 ? errno : EBADMSG));
  }
  return result == MNL_CB_STOP ? ReplyProgress::Done : ReplyProgress::More;
}

}  // namespace veraro::netlink
