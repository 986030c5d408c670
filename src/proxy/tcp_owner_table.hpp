#pragma once

// Finding the process behind a local TCP connection in the system's table of
// TCP connections with their owning processes (the layout Windows' IP Helper
// returns for TCP_TABLE_OWNER_PID_ALL), and the rules every platform shares.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "proxy/process_gate.hpp"

namespace veraro {

// The address family of a table and its row size.
enum class TcpTableFamily { V4, V6 };
inline constexpr std::uint32_t kTcpTableFamilyV4 = 2;   // AF_INET
inline constexpr std::uint32_t kTcpTableFamilyV6 = 23;  // AF_INET6 on Windows
inline constexpr std::size_t kTcpRowSizeV4 = 24;
inline constexpr std::size_t kTcpRowSizeV6 = 56;
// A table is refused when the system asks for more than this.
inline constexpr std::size_t kMaxTcpTableSize = 16777216;

// Both ends of `connection` must be on loopback (Code::Denied otherwise).
Status requireLoopback(const LocalConnection& connection);

// The table the client's socket is listed in: IPv4 for an IPv4 or
// IPv4-mapped client address, else IPv6.
TcpTableFamily tcpTableFamily(const LocalConnection& connection);

// The 16 bytes of `ip` as the IPv6 table holds them, or its 4 as the IPv4
// one does (an IPv4-mapped address gives its IPv4 tail).
std::span<const std::uint8_t> tableAddressBytes(const net::IPAddress& ip, TcpTableFamily family);

// Connection states in which a client's socket still belongs to it:
// established, the two FIN-wait states and close-wait.
bool ownedTcpState(std::uint32_t state);

// The owning process of the client's own socket of `connection` in `table`
// (a row count, then rows): the first row in an owned state whose local end
// is the connection's remote end and whose remote end is the proxy's. A
// table whose count does not fit its size, or no such row: Code::Denied.
Result<std::uint32_t> findTcpOwner(std::span<const std::uint8_t> table, TcpTableFamily family,
                                   const LocalConnection& connection);

}  // namespace veraro
