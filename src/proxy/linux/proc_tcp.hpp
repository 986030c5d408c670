#pragma once

// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6) and
// the /proc entries of a process, as the process gate reads them on Linux.

#include <cstdint>
#include <optional>
#include <string_view>

#include "proxy/process_gate.hpp"
#include "proxy/tcp_owner_table.hpp"

namespace veraro {

// The socket inode of the client's own socket of `connection` in one table
// (the text of /proc/net/tcp for TcpTableFamily::V4, of /proc/net/tcp6 for
// V6, where an IPv4 connection of a dual-stack socket shows as IPv4-mapped):
// the first socket in an owned state (established, FIN-wait, close-wait)
// whose local end is the connection's remote end and whose remote end is the
// proxy's.
std::optional<std::uint64_t> findSocketInode(std::string_view table, TcpTableFamily family,
                                             const LocalConnection& connection);

// The start time (field 22, clock ticks after boot) of /proc/<pid>/stat's
// text; nullopt when it is malformed or the process has ended (a zombie).
std::optional<std::uint64_t> processStartTicks(std::string_view stat);

}  // namespace veraro
