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
// Boot-time filters have no counterpart (nothing of nftables outlives a
// reboot).

#include <cstdint>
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

class NftablesProtection final : public NetworkProtection {
 public:
  Status protect(const IPPlan& plan, ProtectionForm form) override;
  Status release(const IPPlan& plan) override;
};

}  // namespace veraro
