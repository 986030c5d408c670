#pragma once

// DNS servers per link through systemd-resolved, where it serves the
// namespace: `resolvectl dns LINK` reads a link's servers, and setting one
// family's servers passes the other family's as they were, so that each
// family is changed on its own. Servers the program cannot read as an
// address (a link-local one with a zone) are passed back untouched.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/network/network_system.hpp"

namespace veraro {

// Runs resolvectl with `arguments`; its standard output.
using ResolvectlRunner =
    std::function<Result<std::string>(const std::vector<std::string>& arguments)>;

// Runs the resolvectl on the PATH, at most 10 seconds.
Result<std::string> runResolvectl(const std::vector<std::string>& arguments);

// What decides who keeps the namespace's DNS servers.
struct ResolverFacts {
  // systemd-resolved runs, in the caller's network namespace (a resolved of
  // another namespace would take our link names for its own links).
  bool resolved_here = false;
  // The resolver file's text.
  std::string resolv_conf;
  // The resolver file leads into resolved's directory (/run/systemd/resolve/).
  bool resolved_file = false;
  // Another file is mounted over it (`ip netns exec` mounts the namespace's
  // own there).
  bool mounted_over = false;
};

enum class DNSWriter { ResolvConf, Resolved };

// systemd-resolved where it serves the namespace: it runs here, and the
// resolver file sends every query to its local stub (127.0.0.53 or
// 127.0.0.54), or is resolved's own file and not mounted over. Otherwise the
// resolver file.
DNSWriter chooseDNSWriter(const ResolverFacts& facts);

// The facts of this process's namespace for the resolver file `resolv_conf`.
ResolverFacts readResolverFacts(const std::filesystem::path& resolv_conf);

// Whether /proc/self/mountinfo text has a mount point at `path`.
bool hasMountPoint(std::string_view mountinfo, const std::filesystem::path& path);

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
