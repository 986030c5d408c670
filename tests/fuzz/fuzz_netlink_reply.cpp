// The network platform's reader of rtnetlink replies (Linux). The first two
// bytes are the sequence number the reader expects, the next two its port
// (both big-endian); the rest is one datagram from the kernel.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "service/network/linux/netlink_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::uint32_t sequence = input.be16();
  const std::uint32_t port = input.be16();
  // The kernel's datagrams are aligned; so is a copy on the heap.
  const auto rest = input.rest();
  std::vector<std::uint8_t> datagram(rest.begin(), rest.end());
  netlink::Replies replies;
  const auto progress = netlink::readReplies(datagram, sequence, port, replies);
  if (!progress) {
    fuzz::require(
        progress.error().sysDomain() == SysDomain::Errno && progress.error().sysCode() != 0,
        "a refused reply carries an errno");
    return 0;
  }
  for (const NetworkLink& link : replies.links) {
    fuzz::require(link.name.size() < 16, "a link name fits IFNAMSIZ");
  }
  for (const NetworkAddress& address : replies.addresses) {
    fuzz::require(address.prefix_length <= (address.address.isV4() ? 32 : 128),
                  "an address prefix fits its family");
  }
  for (const NetworkRoute& route : replies.routes) {
    fuzz::require(route.destination.bits <= (route.destination.address.isV4() ? 32 : 128),
                  "a route prefix fits its family");
    fuzz::require(!route.gateway || route.gateway->family == route.destination.address.family,
                  "a gateway is of the route's family");
  }
  return 0;
}
