// The owner lookups of the local proxy's process gate over the system's
// tables: IP Helper's TCP table with owning processes (either family) and
// the kernel's /proc/net/tcp{,6} text and /proc/<pid>/stat. The first bytes
// pick the table and the connection's ports; an owner found must be in a
// row the table's count covers.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "proxy/linux/proc_tcp.hpp"
#include "proxy/tcp_owner_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  fuzz::InputReader input(data, size);
  const std::uint8_t kind = input.byte();
  const std::uint16_t proxy_port = input.be16();
  const std::uint16_t client_port = input.be16();
  const auto rest = input.rest();
  const bool v6 = (kind & 1U) != 0;
  const auto ip = v6 ? *net::IPAddress::parse("::1") : net::IPAddress::v4({127, 0, 0, 1});
  const LocalConnection connection{{ip, proxy_port}, {ip, client_port}};
  const TcpTableFamily family = v6 ? TcpTableFamily::V6 : TcpTableFamily::V4;
  switch ((kind >> 1U) % 3) {
    case 0: {
      auto owner = findTcpOwner(rest, family, connection);
      if (owner) {
        const std::size_t row = v6 ? kTcpRowSizeV6 : kTcpRowSizeV4;
        fuzz::require(rest.size() >= 4 + row, "an owner comes from a whole row");
      }
      break;
    }
    case 1:
      (void)findSocketInode(fuzz::asText(rest), family, connection);
      break;
    default:
      (void)processStartTicks(fuzz::asText(rest));
      break;
  }
  return 0;
}
