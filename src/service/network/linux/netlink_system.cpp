/*
 * Carries out the network system's requests over one rtnetlink socket. open binds the socket with
 * a kernel-chosen port and a receive timeout, and each public call builds a request with the next
 * sequence number and hands it to exchange. exchange drops anything left unread, sends the
 * request, then reads datagrams and passes each to readReplies with the request's sequence and
 * this socket's port until it reports Done. Queries return their part of the collected replies;
 * changes only check for success.
 */
#include "service/network/linux/netlink_system.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace veraro {

namespace {

// Dumps come in datagrams of at most this size when the reader offers it.
constexpr std::size_t kReceiveBuffer = 32 * 1024;
// The kernel answers at once; a reply that takes longer is lost.
constexpr time_t kReplySeconds = 5;

}  // namespace

Result<std::unique_ptr<NetlinkSystem>> NetlinkSystem::open() {
  // SOCK_CLOEXEC keeps the socket from passing into programs started with exec.
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) {
    return fail(Error::fromErrno("open rtnetlink socket", errno));
  }
  // With this timeout, a reply that takes longer than kReplySeconds makes mnl_socket_recvfrom
  // fail, and the exchange fails with that errno.
  const timeval timeout{.tv_sec = kReplySeconds, .tv_usec = 0};
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0 ||
      ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
          0) {
    // errno is saved first because mnl_socket_close may overwrite it before the error is built.
    const int saved = errno;
    mnl_socket_close(socket);
    return fail(Error::fromErrno("bind rtnetlink socket", saved));
  }
  return std::unique_ptr<NetlinkSystem>(new NetlinkSystem(socket));
}

// Called only after bind, so the port id read here is the one the kernel assigned through
// MNL_SOCKET_AUTOPID.
NetlinkSystem::NetlinkSystem(mnl_socket* socket)
    : socket_(socket), port_(mnl_socket_get_portid(socket)), sequence_(0) {}

NetlinkSystem::~NetlinkSystem() {
  mnl_socket_close(socket_);
}

Result<netlink::Replies> NetlinkSystem::exchange(const netlink::Request& request,
                                                 const char* what) {
  // One buffer serves both draining stale datagrams and reading the replies.
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  const int fd = mnl_socket_get_fd(socket_);
  // Whatever an earlier exchange left unread (a dump it gave up on) goes.
  while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  // bytes() covers only the message's own length, not the whole 512-byte buffer.
  const auto bytes = request.bytes();
  if (mnl_socket_sendto(socket_, bytes.data(), bytes.size()) < 0) {
    return fail(Error::fromErrno(what, errno));
  }
  nlmsghdr header{};
  // The sequence is read back from the request's own header, so replies are matched to exactly
  // what was sent, not to sequence_.
  std::memcpy(&header, bytes.data(), sizeof header);
  netlink::Replies replies;
  // A dump may span many datagrams, each giving More; the loop ends only at Done or at an error,
  // including the receive timeout.
  while (true) {
    const ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      return fail(Error::fromErrno(what, errno));
    }
    auto progress =
        netlink::readReplies(std::span(buffer.data(), static_cast<std::size_t>(received)),
                             header.nlmsg_seq, port_, replies);
    if (!progress) {
      // readReplies' code (a kernel errno, or EBADMSG, EPROTO or ESRCH) is rewrapped under the
      // step's name.
      return fail(Error::fromErrno(what, static_cast<int>(progress.error().sysCode())));
    }
    if (*progress == netlink::ReplyProgress::Done) {
      return replies;
    }
  }
}

Result<std::vector<NetworkLink>> NetlinkSystem::links() {
  auto replies = exchange(netlink::dumpLinks(nextSequence()), "RTM_GETLINK");
  if (!replies) {
    return fail(replies.error());
  }
  return std::move(replies->links);
}

Result<std::vector<NetworkAddress>> NetlinkSystem::addresses(IPFamily family) {
  auto replies = exchange(netlink::dumpAddresses(family, nextSequence()), "RTM_GETADDR");
  if (!replies) {
    return fail(replies.error());
  }
  // A dump of one family may still carry others on old kernels.
  std::erase_if(replies->addresses,
                [family](const NetworkAddress& entry) { return entry.address.family != family; });
  return std::move(replies->addresses);
}

Result<std::vector<NetworkRoute>> NetlinkSystem::routes(IPFamily family) {
  auto replies = exchange(netlink::dumpRoutes(family, nextSequence()), "RTM_GETROUTE");
  if (!replies) {
    return fail(replies.error());
  }
  // Filtered by the family of the route's destination, as addresses are above.
  std::erase_if(replies->routes, [family](const NetworkRoute& entry) {
    return entry.destination.address.family != family;
  });
  return std::move(replies->routes);
}

Result<std::optional<HostPath>> NetlinkSystem::pathTo(const net::IPAddress& host) {
  auto replies = exchange(netlink::routeTo(host, nextSequence()), "route lookup");
  if (!replies) {
    // No route at all is an answer, not a failure.
    const auto code = replies.error().sysCode();
    // Only these three codes become an empty path; any other failure, such as a timeout, is still
    // returned as an error.
    if (code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES) {
      return std::optional<HostPath>();
    }
    return fail(replies.error());
  }
  return replies->path;
}

Status NetlinkSystem::setMTU(std::uint32_t link, std::int64_t mtu) {
  // Only 1 through INT32_MAX is sent, so the cast below loses nothing; 0, -1 or 2^31 fail with
  // EINVAL without any message.
  if (mtu <= 0 || mtu > std::numeric_limits<std::int32_t>::max()) {
    return fail(Error::fromErrno("set MTU", EINVAL));
  }
  auto replies =
      exchange(netlink::setMTU(link, static_cast<std::uint32_t>(mtu), nextSequence()), "set MTU");
  if (!replies) {
    return fail(replies.error());
  }
  return {};
}

Status NetlinkSystem::addAddress(const NetworkAddress& address) {
  // For changes the acknowledgement is the whole answer; the collected replies are dropped.
  auto replies = exchange(netlink::addAddress(address, nextSequence()), "add address");
  if (!replies) {
    return fail(replies.error());
  }
  return {};
}

Status NetlinkSystem::removeAddress(const NetworkAddress& address) {
  auto replies = exchange(netlink::removeAddress(address, nextSequence()), "remove address");
  if (!replies) {
    return fail(replies.error());
  }
  return {};
}

Status NetlinkSystem::addRoute(const NetworkRoute& route) {
  auto replies = exchange(netlink::addRoute(route, nextSequence()), "add route");
  if (!replies) {
    return fail(replies.error());
  }
  return {};
}

Status NetlinkSystem::removeRoute(const NetworkRoute& route) {
  auto replies = exchange(netlink::removeRoute(route, nextSequence()), "remove route");
  if (!replies) {
    return fail(replies.error());
  }
  return {};
}

}  // namespace veraro
