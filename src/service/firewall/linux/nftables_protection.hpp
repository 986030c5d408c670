#pragma once

// The protection filters on Linux: one nftables table `inet veraro` with an
// output chain that drops what the filter set does not permit. It is
// rendered from the same filter records as the WFP filters, and written
// with libnftables in one transaction that replaces the whole table, so
// another program sees either the old table or the new one. The table
// outlives the process. Only the connect-layer records are rendered: they
// carry every condition of the transport-layer ones and, where the two
// differ, one more (the application), so one chain for both families gives
// the same result. The application-id permit becomes a socket mark: only
// sockets the service marked with kGatewaySocketMark reach the gateway.
// Nothing of nftables outlives a reboot: in place of the boot-time filters
// the service keeps the table's blocked form in the state directory
// (protection.nft, an `nft -f` file), which the boot unit of
// package/linux/ loads before the network comes up while a journal is
// pending.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "service/firewall/network_protection.hpp"
#include "service/firewall/protection_filters.hpp"

namespace veraro {

inline constexpr std::string_view kProtectionTable = "inet veraro";
// The mark the service puts on its gateway connections ("vera").
inline constexpr std::uint32_t kGatewaySocketMark = 0x76657261;

// Sets kGatewaySocketMark on a socket (SO_MARK; needs CAP_NET_ADMIN), before
// it connects to the gateway.
Status markGatewaySocket(int socket);

// The interface index a Linux interface LUID stands for (the inverse of
// linuxInterfaceLuid()).
constexpr std::uint32_t linuxInterfaceIndex(std::uint64_t luid) {
  return static_cast<std::uint32_t>(luid & 0xffffffffU);
}

// The table for `filters`, in the form `nft list table inet veraro` prints
// it (an interface that exists is printed by name there, here by index).
// A condition nftables cannot express here fails.
Result<std::string> renderProtectionTable(const std::vector<ProtectionFilter>& filters);

// Runs nftables commands (the text of an `nft -f` file) in one transaction
// in the calling thread's network namespace; what they print.
Result<std::string> runNftables(std::string_view commands);

// The boot table's file in the state directory.
inline constexpr std::string_view kBootProtectionFile = "protection.nft";

// The `nft -f` commands that put up the table for `filters` in one
// transaction, replacing whatever table of that name is there.
Result<std::string> protectionTableCommands(const std::vector<ProtectionFilter>& filters);

class NftablesLibrary;

// Keeps libnftables loaded from the first protect until a release, so that
// the commands of one session (put up, open, block, restore) load it once.
class NftablesProtection final : public NetworkProtection {
 public:
  NftablesProtection();
  ~NftablesProtection() override;
  NftablesProtection(const NftablesProtection&) = delete;
  NftablesProtection& operator=(const NftablesProtection&) = delete;

  // From now on each protect also writes the blocked form of its plan to
  // `file` (replaced in one step, owner-only), and each release removes it.
  // The blocked form, whatever form is in force: the tunnel interface is
  // known by its index, which after a reboot may name another interface,
  // and the blocked form is what the service's recovery puts up anyway.
  // Call before the first protect.
  void keepBootTable(std::filesystem::path file) { boot_table_ = std::move(file); }

  // A failure to write or remove the boot table comes back as a failure of
  // the call, after the table itself was changed.
  Status protect(const IPPlan& plan, ProtectionForm form) override;
  Status release(const IPPlan& plan) override;

 private:
  Result<std::string> run(std::string_view commands);
  void unload();

  std::filesystem::path boot_table_;
  std::mutex mu_;
  std::unique_ptr<NftablesLibrary> library_;  // guarded by mu_
};

}  // namespace veraro
