/*
 * Builds the Linux network platform and the durable network that runs on it. open() connects to
 * rtnetlink, picks the DNS writer once from the resolver file's facts, and gives both, with the
 * protection, to a NetworkChanges. Every NetworkPlatform call is passed to that NetworkChanges
 * unchanged; plan() alone checks the adapter first. openLinuxNetwork() requires root, opens the
 * platform, hands it to a new durable network, and closes that network again if the state
 * directory fails its trust check.
 */
#include "service/network/linux/linux_network_platform.hpp"

#include <unistd.h>

#include "service/device/linux/tun_adapter.hpp"
#include "service/network/linux/netlink_system.hpp"
#include "service/network/linux/resolv_conf.hpp"
#include "service/network/linux/resolved_resolver.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {

Result<std::unique_ptr<LinuxNetworkPlatform>> LinuxNetworkPlatform::open(
    NetworkProtection& protection, const LinuxNetworkOptions& options) {
  auto system = NetlinkSystem::open();
  if (!system) {
    return fail(Error(Code::NetworkRecovery).wrap(system.error()));
  }
  std::unique_ptr<LinkResolver> resolver;
  // The writer is fixed for the platform's life: resolver_ is chosen only here.
  if (chooseDNSWriter(readResolverFacts(options.resolv_conf)) == DNSWriter::Resolved) {
    resolver = std::make_unique<ResolvedResolver>(runResolvectl);
  } else {
    resolver = std::make_unique<ResolvConfResolver>(options.resolv_conf);
  }
  // Built with new rather than make_unique because the constructor is private.
  return std::unique_ptr<LinuxNetworkPlatform>(
      new LinuxNetworkPlatform(std::move(*system), std::move(resolver), protection));
}

// changes_ is built from *system_ and *resolver_, which works only because those members are
// declared, and so initialised, before it; reordering the fields would dereference empty pointers.
LinuxNetworkPlatform::LinuxNetworkPlatform(std::unique_ptr<NetworkSystem> system,
                                           std::unique_ptr<LinkResolver> resolver,
                                           NetworkProtection& protection)
    : system_(std::move(system)),
      resolver_(std::move(resolver)),
      changes_(*system_, *resolver_, protection,
               TunAdapterIdentity{std::string(kTunAdapterName), "tun"}) {}

LinuxNetworkPlatform::~LinuxNetworkPlatform() = default;

Status LinuxNetworkPlatform::apply(const Context& ctx, const NetworkMutation& mutation) {
  return changes_.apply(ctx, mutation);
}

Result<std::vector<NetworkMutation>> LinuxNetworkPlatform::plan(const Context& ctx,
                                                                const IPPlan& plan) {
  // The adapter must still be the planned one before anything is read.
  if (plan.interface_info.interface_luid !=
      linuxInterfaceLuid(plan.interface_info.interface_index)) {
    // For example, index 7 must come with the LUID (53 << 48) | 7; any other LUID is refused
    // before NetworkChanges reads the machine.
    return fail(Code::NetworkRecovery, "interface LUID does not name the planned index");
  }
  return changes_.plan(ctx, plan);
}

Status LinuxNetworkPlatform::protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) {
  return changes_.protect(ctx, plan, form);
}

Status LinuxNetworkPlatform::release(const Context& ctx, const IPPlan& plan) {
  return changes_.release(ctx, plan);
}

Status LinuxNetworkPlatform::undo(const Context& ctx, const NetworkMutation& mutation) {
  return changes_.undo(ctx, mutation);
}

Result<std::unique_ptr<DurableNetwork>> openLinuxNetwork(const std::filesystem::path& state_dir,
                                                         NetworkProtection& protection,
                                                         const LinuxNetworkOptions& options) {
  if (::geteuid() != 0) {
    return fail(Code::Denied, "network: the service must run as root");
  }
  auto platform = LinuxNetworkPlatform::open(protection, options);
  if (!platform) {
    return fail(platform.error());
  }
  auto network =
      newDurableNetwork(state_dir, std::shared_ptr<NetworkPlatform>(std::move(*platform)));
  if (!network) {
    return fail(network.error());
  }
  // The trust check runs only after the durable network is open, so a failure must close it again;
  // the close result is dropped so that the caller sees the trust error.
  if (auto trusted = validateServiceDirectory(state_dir); !trusted) {
    (void)(*network)->close();
    return fail(trusted.error());
  }
  return std::move(*network);
}

}  // namespace veraro
