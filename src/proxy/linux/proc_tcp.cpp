/*
 * Parses the kernel's text TCP tables and a process's stat line without doing any I/O.
 * findSocketInode walks the table line by line, splits each row with fields and decodes both ends
 * with parseEnd. It keeps rows in an owned state whose ends mirror the proxy connection and
 * returns the first nonzero inode. processStartTicks counts stat fields after the command name.
 * Numbers pass only as whole, non-empty unsigned tokens that fit 64 bits.
 */
#include "proxy/linux/proc_tcp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace veraro {
namespace {

std::optional<std::uint64_t> hexNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> decimalNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Splits on spaces only, treating a run of spaces as one separator and dropping leading and
// trailing ones; tabs stay inside a field, and an empty or all-space line gives no fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

// An end "0100007F:1F90": the address as the kernel's 32-bit words, each
// printed in the machine's byte order (little-endian here), then the port.
struct End {
  std::array<std::uint8_t, 16> address{};
  std::size_t size = 0;
  std::uint16_t port = 0;
};

std::optional<End> parseEnd(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view address = text.substr(0, colon);
  const auto port = hexNumber(text.substr(colon + 1));
  // Only 8 or 32 hex digits are accepted, and a port above 0xFFFF is rejected before the narrowing
  // cast below.
  if ((address.size() != 8 && address.size() != 32) || !port || *port > 0xFFFF) {
    return std::nullopt;
  }
  End end;
  end.size = address.size() / 2;
  for (std::size_t word = 0; word < end.size / 4; ++word) {
    const auto value = hexNumber(address.substr(word * 8, 8));
    if (!value) {
      return std::nullopt;
    }
    for (std::size_t byte = 0; byte < 4; ++byte) {
      end.address[word * 4 + byte] = static_cast<std::uint8_t>(*value >> (8 * byte));
    }
  }
  end.port = static_cast<std::uint16_t>(*port);
  return end;
}

bool sameAddress(const End& end, std::span<const std::uint8_t> bytes) {
  return end.size == bytes.size() && std::equal(bytes.begin(), bytes.end(), end.address.begin());
}

// The kernel's TCP states: 1 established, 4 and 5 the FIN-wait states,
// 8 close-wait.
bool ownedState(std::uint64_t state) {
  return state == 1 || state == 4 || state == 5 || state == 8;
}

// `ip` as the IPv6 table shows it: IPv4 addresses as IPv4-mapped.
std::array<std::uint8_t, 16> asV6(const net::IPAddress& ip) {
  if (!ip.isV4()) {
    return ip.bytes;
  }
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xFF;
  mapped[11] = 0xFF;
  std::copy_n(ip.bytes.begin(), 4, mapped.begin() + 12);
  return mapped;
}

}  // namespace

std::optional<std::uint64_t> findSocketInode(std::string_view table, TcpTableFamily family,
                                             const LocalConnection& connection) {
  std::array<std::uint8_t, 16> client_v6{};
  std::array<std::uint8_t, 16> proxy_v6{};
  std::span<const std::uint8_t> client;
  std::span<const std::uint8_t> proxy;
  // The V4 table is consulted only for connections that tcpTableFamily assigns to it; the V6 table
  // is searched with both ends in IPv4-mapped form, so a dual-stack socket's row can match.
  if (family == TcpTableFamily::V4) {
    if (tcpTableFamily(connection) != TcpTableFamily::V4) {
      return std::nullopt;
    }
    client = tableAddressBytes(connection.remote.ip, family);
    proxy = tableAddressBytes(connection.local.ip, family);
  } else {
    client_v6 = asV6(connection.remote.ip);
    proxy_v6 = asV6(connection.local.ip);
    client = client_v6;
    proxy = proxy_v6;
  }
  bool header = true;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    // exchange yields true only for the first line, which is always dropped.
    if (std::exchange(header, false)) {
      continue;  // the column names
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto columns = fields(line);
    if (columns.size() < 10) {
      continue;
    }
    const auto local = parseEnd(columns[1]);
    const auto remote = parseEnd(columns[2]);
    const auto state = hexNumber(columns[3]);
    const auto inode = decimalNumber(columns[9]);
    if (!local || !remote || !state || !inode || !ownedState(*state)) {
      continue;
    }
    // The client's row is seen from the client: its local end is the connection's remote end, and
    // its remote end is the proxy's listening address, ports included.
    if (sameAddress(*local, client) && sameAddress(*remote, proxy) &&
        local->port == connection.remote.port && remote->port == connection.local.port &&
        *inode != 0) {
      return *inode;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> processStartTicks(std::string_view stat) {
  // "pid (comm) state ppid ...": the name may hold anything, spaces and
  // parentheses too, so the fields are counted after its last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  // For "12 (a) b) S 1 ..." the last ')' closes the name, so rest starts at "S".
  const auto rest = fields(stat.substr(close + 1));
  // rest[0] is field 3 (the state), so field 22 is rest[19].
  if (rest.size() < 20 || rest[0] == "Z" || rest[0] == "X" || rest[0] == "x") {
    return std::nullopt;
  }
  return decimalNumber(rest[19]);
}

}  // namespace veraro
