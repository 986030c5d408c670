/*
 * Finds the process that owns the client's socket of a loopback connection, from the raw bytes of
 * a TCP table with owning processes. A caller first applies requireLoopback, picks the table with
 * tcpTableFamily and passes the fetched bytes to findTcpOwner. findTcpOwner shapes both addresses
 * with tableAddressBytes and skips rows that ownedTcpState rejects. Every failure is Code::Denied.
 */
#include "proxy/tcp_owner_table.hpp"

#include <algorithm>

namespace veraro {
namespace {

// Reads a little-endian 32-bit value from the first four bytes; every caller passes at least four.
std::uint32_t le32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8U) |
         (std::uint32_t{bytes[2]} << 16U) | (std::uint32_t{bytes[3]} << 24U);
}

// A port field: the port in network byte order in its first two bytes.
std::uint16_t portField(std::span<const std::uint8_t> bytes) {
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  return static_cast<std::uint16_t>((bytes[0] << 8U) | bytes[1]);
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

}  // namespace

Status requireLoopback(const LocalConnection& connection) {
  const auto loopback = [](const net::IPAddress& ip) {
    // An IPv4-mapped address counts as loopback when its embedded IPv4 address starts with 127;
    // any other address goes to net::isLoopback.
    if (net::isV4Mapped(ip)) {
      return ip.bytes[12] == 127;
    }
    return net::isLoopback(ip);
  };
  if (!loopback(connection.local.ip) || !loopback(connection.remote.ip)) {
    return fail(Code::Denied, "not a loopback connection: " + connection.remote.text());
  }
  return {};
}

TcpTableFamily tcpTableFamily(const LocalConnection& connection) {
  const net::IPAddress& ip = connection.remote.ip;
  return ip.isV4() || net::isV4Mapped(ip) ? TcpTableFamily::V4 : TcpTableFamily::V6;
}

std::span<const std::uint8_t> tableAddressBytes(const net::IPAddress& ip, TcpTableFamily family) {
  const std::span<const std::uint8_t> all(ip.bytes);
  if (family == TcpTableFamily::V6) {
    return all;
  }
  // A mapped address keeps its last four bytes, the IPv4 part; a plain IPv4 address keeps its
  // first four.
  return net::isV4Mapped(ip) ? all.subspan(12, 4) : all.first(4);
}

bool ownedTcpState(std::uint32_t state) {
  // MIB_TCP_STATE: 5 established, 6 FIN-wait-1, 7 FIN-wait-2, 8 close-wait.
  return state >= 5 && state <= 8;
}

Result<std::uint32_t> findTcpOwner(std::span<const std::uint8_t> table, TcpTableFamily family,
                                   const LocalConnection& connection) {
  const std::size_t row_size = family == TcpTableFamily::V4 ? kTcpRowSizeV4 : kTcpRowSizeV6;
  if (table.size() < 4) {
    return fail(Code::Denied, "TCP table without a row count");
  }
  const std::uint32_t count = le32(table);
  // The count is checked by division so that a huge count cannot overflow: a 100-byte table with
  // 24-byte rows allows at most 4 rows.
  if (count > (table.size() - 4) / row_size) {
    return fail(Code::Denied, "TCP table count beyond its size");
  }
  // The client's socket seen from its side: its local end is the proxy's
  // remote end and the other way round.
  const auto client_ip = tableAddressBytes(connection.remote.ip, family);
  const auto proxy_ip = tableAddressBytes(connection.local.ip, family);
  if (client_ip.size() != proxy_ip.size()) {
    return fail(Code::Denied, "the connection's ends are of different families");
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    // Rows follow the 4-byte count: row 2 of an IPv4 table starts at 4 + 2 * 24 = 52.
    const auto row = table.subspan(4 + std::size_t{i} * row_size, row_size);
    std::uint32_t state = 0;
    std::span<const std::uint8_t> local_ip;
    std::span<const std::uint8_t> remote_ip;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::uint32_t pid = 0;
    // The IPv4 row leads with its state. The IPv6 row puts the addresses first, skips the
    // four-byte fields at 16 and 40, and ends with state and pid.
    if (family == TcpTableFamily::V4) {
      state = le32(row.subspan(0, 4));
      local_ip = row.subspan(4, 4);
      local_port = portField(row.subspan(8, 4));
      remote_ip = row.subspan(12, 4);
      remote_port = portField(row.subspan(16, 4));
      pid = le32(row.subspan(20, 4));
    } else {
      local_ip = row.subspan(0, 16);
      local_port = portField(row.subspan(20, 4));
      remote_ip = row.subspan(24, 16);
      remote_port = portField(row.subspan(44, 4));
      state = le32(row.subspan(48, 4));
      pid = le32(row.subspan(52, 4));
    }
    // The row is the client's, not the proxy's: its local end is the connection's remote address
    // and port. The first matching row wins.
    if (ownedTcpState(state) && sameBytes(local_ip, client_ip) && sameBytes(remote_ip, proxy_ip) &&
        local_port == connection.remote.port && remote_port == connection.local.port) {
      return pid;
    }
  }
  return fail(Code::Denied, "no process owns " + connection.remote.text());
}

}  // namespace veraro
