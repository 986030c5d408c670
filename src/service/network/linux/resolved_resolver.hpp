#pragma once

// DNS servers per link through systemd-resolved, where it serves the
// namespace: `resolvectl dns LINK` reads a link's servers, and setting one
// family's servers passes the other family's as they were, so that each
// family is changed on its own. Servers the program cannot read as an
// address (a link-local one with a zone) are passed back untouched.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/network/network_system.hpp"

namespace veraro {

// Runs resolvectl with `arguments`; its standard output.
using ResolvectlRunner =
    std::function<Result<std::string>(const std::vector<std::string>& arguments)>;

// Runs the resolvectl on the PATH, at most 10 seconds.
Result<std::string> runResolvectl(const std::vector<std::string>& arguments);

// Whether systemd-resolved serves the namespace: it runs, and the resolver
// file sends every query to its local stub (or is its own file, not
// mounted over).
bool resolvedServes(const std::filesystem::path& resolv_conf);

class ResolvedResolver final : public LinkResolver {
 public:
  explicit ResolvedResolver(ResolvectlRunner run) : run_(std::move(run)) {}

  Result<std::vector<net::IPAddress>> servers(const NetworkLink& link, IPFamily family) override;
  Status setServers(const NetworkLink& link, IPFamily family,
                    const std::vector<net::IPAddress>& servers) override;

 private:
  struct Server {
    std::string text;
    IPFamily family;
    std::optional<net::IPAddress> address;
  };
  Result<std::vector<Server>> linkServers(const NetworkLink& link);

  ResolvectlRunner run_;
};

}  // namespace veraro
