#pragma once

// The network system over rtnetlink: one netlink socket of the network
// namespace the object was opened in, one request at a time, each answered
// before the next is sent.

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "service/network/linux/netlink_messages.hpp"
#include "service/network/network_system.hpp"

struct mnl_socket;

namespace veraro {

class NetlinkSystem final : public NetworkSystem {
 public:
  // A socket in the calling thread's network namespace.
  static Result<std::unique_ptr<NetlinkSystem>> open();
  ~NetlinkSystem() override;

  Result<std::vector<NetworkLink>> links() override;
  Result<std::vector<NetworkAddress>> addresses(IPFamily family) override;
  Result<std::vector<NetworkRoute>> routes(IPFamily family) override;
  Result<std::optional<HostPath>> pathTo(const net::IPAddress& host) override;

  Status setMTU(std::uint32_t link, std::int64_t mtu) override;
  Status addAddress(const NetworkAddress& address) override;
  Status removeAddress(const NetworkAddress& address) override;
  Status addRoute(const NetworkRoute& route) override;
  Status removeRoute(const NetworkRoute& route) override;

 private:
  explicit NetlinkSystem(mnl_socket* socket);

  // Sends `request` and reads until its answer is complete. `what` names
  // the step in errors.
  Result<netlink::Replies> exchange(const netlink::Request& request, const char* what);
  std::uint32_t nextSequence() { return ++sequence_; }

  mnl_socket* socket_;
  std::uint32_t port_;
  std::uint32_t sequence_;
};

}  // namespace veraro
