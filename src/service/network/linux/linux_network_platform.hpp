#pragma once

// The network platform on Linux: the rules of network_changes.hpp carried
// out over rtnetlink in the network namespace the platform was opened in,
// DNS servers per link through systemd-resolved where it serves the
// namespace and through the namespace's resolver file otherwise (chosen when
// the platform is opened), and the protection
// filters through the NetworkProtection it is given. The adapter of backend
// "wintun" is the TUN interface with the fixed name; its LUID stands for its
// index ((53 << 48) | index) and must still do so when a plan is made.

#include <filesystem>
#include <memory>
#include <string>

#include "service/firewall/network_protection.hpp"
#include "service/journal/durable_network.hpp"
#include "service/journal/network_platform.hpp"
#include "service/network/network_changes.hpp"

namespace veraro {

struct LinuxNetworkOptions {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

class LinuxNetworkPlatform final : public NetworkPlatform {
 public:
  // Opens the netlink socket in the calling thread's network namespace.
  static Result<std::unique_ptr<LinuxNetworkPlatform>> open(
      NetworkProtection& protection, const LinuxNetworkOptions& options = {});
  ~LinuxNetworkPlatform() override;

  Status apply(const Context& ctx, const NetworkMutation& mutation) override;
  Result<std::vector<NetworkMutation>> plan(const Context& ctx, const IPPlan& plan) override;
  Status protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) override;
  Status release(const Context& ctx, const IPPlan& plan) override;
  Status undo(const Context& ctx, const NetworkMutation& mutation) override;

 private:
  LinuxNetworkPlatform(std::unique_ptr<NetworkSystem> system,
                       std::unique_ptr<LinkResolver> resolver, NetworkProtection& protection);

  const std::unique_ptr<NetworkSystem> system_;
  const std::unique_ptr<LinkResolver> resolver_;
  NetworkChanges changes_;
};

// The durable network on the state directory `state_dir` with the Linux
// platform, for the service's start: the process must run as root (else
// Code::Denied), the platform's netlink socket is opened in the process's
// network namespace, the durable network is opened (its error as it is), and
// the state directory must pass the trust check (else the durable network is
// closed again). `protection` must outlive the durable network.
Result<std::unique_ptr<DurableNetwork>> openLinuxNetwork(const std::filesystem::path& state_dir,
                                                         NetworkProtection& protection,
                                                         const LinuxNetworkOptions& options = {});

}  // namespace veraro
