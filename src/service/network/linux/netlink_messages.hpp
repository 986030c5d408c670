#pragma once

// The rtnetlink messages of the network platform: building the few requests
// it sends, and reading the kernel's replies into the seam's records. The
// replies are outside bytes: every length is checked before it is used, and
// a message that does not fit fails the whole reply (EBADMSG).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "service/network/network_system.hpp"

namespace veraro::netlink {

// One request: a netlink message of at most 512 bytes (the biggest, a route
// with four attributes, takes under 100).
struct Request {
  alignas(8) std::array<std::uint8_t, 512> buffer{};

  // The message's own length of the buffer.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
};

Request dumpLinks(std::uint32_t sequence);
Request dumpAddresses(IPFamily family, std::uint32_t sequence);
Request dumpRoutes(IPFamily family, std::uint32_t sequence);
// The route the kernel takes to `host` (a lookup, not a dump).
Request routeTo(const net::IPAddress& host, std::uint32_t sequence);
Request setMTU(std::uint32_t link, std::uint32_t mtu, std::uint32_t sequence);
Request addAddress(const NetworkAddress& address, std::uint32_t sequence);
Request removeAddress(const NetworkAddress& address, std::uint32_t sequence);
// Made with protocol "static"; removed matching link, destination, next hop
// and metric.
Request addRoute(const NetworkRoute& route, std::uint32_t sequence);
Request removeRoute(const NetworkRoute& route, std::uint32_t sequence);

// What the replies to one request held.
struct Replies {
  std::vector<NetworkLink> links;
  std::vector<NetworkAddress> addresses;
  // Unicast routes of the main table, cached ones left out.
  std::vector<NetworkRoute> routes;
  // The answer of a lookup, whatever its table; none when the kernel has no
  // usable route (unreachable, blackhole, prohibited).
  std::optional<HostPath> path;
};

enum class ReplyProgress : std::uint8_t { More, Done };

// Reads one datagram of replies to the request `sequence` sent from
// `port`: More while a dump goes on, Done at its end or at the
// acknowledgement. A kernel error is its errno; a message that does not fit,
// or one of another request, fails with EBADMSG / EPROTO / ESRCH.
Result<ReplyProgress> readReplies(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                  std::uint32_t port, Replies& out);

}  // namespace veraro::netlink
