#pragma once

// DNS servers through the resolver file of the network namespace
// (/etc/resolv.conf), for systems where no resolver service keeps servers
// per link: the file's servers stand for every link's.
//
// A change replaces the `nameserver` lines of one family and leaves every
// other line as it was, so that undoing the change with the servers read
// before gives back the same file: the new lines take the place of the
// first old one of the family, or, when the family had none, go before the
// first nameserver line (the tunnel's servers are asked first) or at the
// end. The file is replaced in one step; where it is the target of a bind
// mount (`ip netns exec` mounts /etc/netns/NAME/resolv.conf over
// /etc/resolv.conf), a rename onto it fails with EBUSY and it is written in
// place instead. A link to the file is followed; the link stays.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "service/network/network_system.hpp"

namespace veraro {

// The family's nameservers of resolver-file text, in order.
std::vector<net::IPAddress> resolvConfServers(std::string_view text, IPFamily family);
// The text with the family's nameservers replaced by `servers`, as above.
std::string withResolvConfServers(std::string_view text, IPFamily family,
                                  const std::vector<net::IPAddress>& servers);

class ResolvConfResolver final : public LinkResolver {
 public:
  explicit ResolvConfResolver(std::filesystem::path path) : path_(std::move(path)) {}

  Result<std::vector<net::IPAddress>> servers(const NetworkLink& link, IPFamily family) override;
  Status setServers(const NetworkLink& link, IPFamily family,
                    const std::vector<net::IPAddress>& servers) override;

 private:
  const std::filesystem::path path_;
};

}  // namespace veraro
