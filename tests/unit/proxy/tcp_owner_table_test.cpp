// Finding a connection's owner in the system's TCP table with owning
// processes (IPv4 rows of 24 bytes, IPv6 rows of 56), built here byte by
// byte as the system lays it out.

#include "proxy/tcp_owner_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veraro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends `value` least significant byte first, so 0x01020304 becomes 04 03 02 01.
void le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Writes the port in network order in the field's first two bytes, so 8080 becomes 1F 90 AA BB.
// The AA BB tail shows that the parser must ignore the last two bytes.
void portField(Bytes& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.push_back(0xAA);  // the rest of the field is undefined
  out.push_back(0xBB);
}

// Copies the first `size` bytes of the address: 4 for an IPv4 row, 16 for an IPv6 row.
void address(Bytes& out, const net::IPAddress& ip, std::size_t size) {
  out.insert(out.end(), ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

struct Row {
  std::uint32_t state;
  net::SocketAddress local;
  net::SocketAddress remote;
  std::uint32_t pid;
};

// Each IPv4 row is state, local address, local port, remote address, remote port and pid, at 4
// bytes each, giving 24. The count is passed separately so that tests can write one that disagrees
// with the rows.
Bytes v4Table(const std::vector<Row>& rows, std::uint32_t count) {
  Bytes out;
  le32(out, count);
  for (const Row& row : rows) {
    le32(out, row.state);
    address(out, row.local.ip, 4);
    portField(out, row.local.port);
    address(out, row.remote.ip, 4);
    portField(out, row.remote.port);
    le32(out, row.pid);
  }
  return out;
}

// Each IPv6 row is a 16-byte address, a zero 4-byte field and a port for each end, then state and
// pid: 2 × 24 + 8 = 56 bytes. The count always matches the rows here.
Bytes v6Table(const std::vector<Row>& rows) {
  Bytes out;
  le32(out, static_cast<std::uint32_t>(rows.size()));
  for (const Row& row : rows) {
    address(out, row.local.ip, 16);
    le32(out, 0);
    portField(out, row.local.port);
    address(out, row.remote.ip, 16);
    le32(out, 0);
    portField(out, row.remote.port);
    le32(out, row.state);
    le32(out, row.pid);
  }
  return out;
}

net::SocketAddress at(std::string_view ip, std::uint16_t port) {
  return {*net::IPAddress::parse(ip), port};
}

// The proxy's end is 8080 and the client's end is 50000. The client's own row lists these the
// other way round, with local 50000 and remote 8080.
const LocalConnection kV4{at("127.0.0.1", 8080), at("127.0.0.1", 50000)};

TEST(TcpOwnerTable, FindsTheClientsOwnSocketInAnOwnedState) {
  const std::vector<Row> rows{
      // The proxy's side of the same connection, listed too.
      {5, at("127.0.0.1", 8080), at("127.0.0.1", 50000), 1},
      // Same ends but in TIME-WAIT: a socket nobody holds any more.
      {11, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 2},
      {8, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 3},
      {5, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 4},
  };
  // The first row has local 8080, so it is the proxy's socket and not the client's. The state 11
  // row is skipped, and pid 3 wins over the later pid 4 because the first match is taken.
  const Bytes table = v4Table(rows, 4);
  EXPECT_EQ(findTcpOwner(table, TcpTableFamily::V4, kV4), 3U) << "close-wait counts, first wins";

  // Each of states 5 to 8 counts as held, so a lone matching row yields its pid.
  for (const std::uint32_t state : {5U, 6U, 7U, 8U}) {
    EXPECT_EQ(findTcpOwner(v4Table({{state, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 9}}, 1),
                           TcpTableFamily::V4, kV4),
              9U);
  }
  // In any of these states, the same lone matching row yields no owner.
  for (const std::uint32_t state : {1U, 2U, 4U, 9U, 10U, 12U}) {
    EXPECT_FALSE(
        findTcpOwner(v4Table({{state, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 9}}, 1),
                     TcpTableFamily::V4, kV4));
  }
}

TEST(TcpOwnerTable, RefusesTablesWhoseCountOverrunsThem) {
  const Row row{5, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 9};
  // A count of 2 needs 4 + 2 × 24 = 52 bytes, but only 28 are present.
  EXPECT_FALSE(findTcpOwner(v4Table({row}, 2), TcpTableFamily::V4, kV4));
  // Two bytes cannot hold even the 4-byte count.
  EXPECT_FALSE(findTcpOwner(Bytes{1, 0}, TcpTableFamily::V4, kV4));
  Bytes cut = v4Table({row}, 1);
  // Dropping the last byte leaves 27 bytes, which cuts into the row's pid.
  cut.pop_back();
  EXPECT_FALSE(findTcpOwner(cut, TcpTableFamily::V4, kV4));
  // A count of zero ignores whatever follows.
  EXPECT_FALSE(findTcpOwner(v4Table({row}, 0), TcpTableFamily::V4, kV4));
}

TEST(TcpOwnerTable, IPv6AndIPv4MappedConnections) {
  const LocalConnection v6{at("::1", 8080), at("::1", 50000)};
  // ::1 on both ends selects the IPv6 table.
  EXPECT_EQ(tcpTableFamily(v6), TcpTableFamily::V6);
  EXPECT_EQ(
      findTcpOwner(v6Table({{5, at("::1", 50000), at("::1", 8080), 77}}), TcpTableFamily::V6, v6),
      77U);
  // The row's local port 50001 does not match the client's port 50000, so no owner is found.
  EXPECT_FALSE(
      findTcpOwner(v6Table({{5, at("::1", 50001), at("::1", 8080), 77}}), TcpTableFamily::V6, v6));

  // A dual-stack listener sees IPv4 clients as IPv4-mapped: they are in the
  // IPv4 table.
  const LocalConnection mapped{at("::ffff:127.0.0.1", 8080), at("::ffff:127.0.0.1", 50000)};
  EXPECT_EQ(tcpTableFamily(mapped), TcpTableFamily::V4);
  EXPECT_EQ(findTcpOwner(v4Table({{5, at("127.0.0.1", 50000), at("127.0.0.1", 8080), 5}}, 1),
                         TcpTableFamily::V4, mapped),
            5U);
}

TEST(TcpOwnerTable, OnlyLoopbackConnectionsHaveOwnersToAsk) {
  EXPECT_TRUE(requireLoopback(kV4));
  EXPECT_TRUE(requireLoopback({at("::1", 1), at("::1", 2)}));
  EXPECT_TRUE(requireLoopback({at("::ffff:127.0.0.1", 1), at("::ffff:127.0.0.2", 2)}));
  for (const LocalConnection& outside :
       {LocalConnection{at("127.0.0.1", 1), at("10.0.0.2", 2)},
        LocalConnection{at("192.168.1.1", 1), at("127.0.0.1", 2)},
        LocalConnection{at("::1", 1), at("fe80::1", 2)},
        LocalConnection{at("::ffff:10.0.0.1", 1), at("::ffff:127.0.0.1", 2)}}) {
    // One end outside loopback is enough for a Denied refusal, whichever end it is.
    auto refused = requireLoopback(outside);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::Denied);
  }
}

}  // namespace
}  // namespace veraro
