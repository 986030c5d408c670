/*
 * Checks, without running nftables, the text renderProtectionTable produces for the filters
 * emitNetworkProtection makes from a plan. Each case builds a plan with interface index 7 and a
 * peer on port 443, renders it, and compares the whole table string. The second test edits emitted
 * filters into shapes the renderer cannot express and expects it to refuse them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/device/linux/tun_adapter.hpp"
#include "service/firewall/linux/nftables_protection.hpp"

namespace veraro {
namespace {

IPPlan planFor(const char* peer, std::uint16_t port) {
  IPPlan plan;
  plan.interface_info = {.mtu = 1500,
                         .interface_index = 7,
                         .interface_luid = linuxInterfaceLuid(7),
                         .backend = "wintun"};
  plan.peer = *net::IPAddress::parse(peer);
  plan.peer_port = port;
  return plan;
}

// IPv6 rules that close every rendered table, after the gateway and broadcast rules.
constexpr const char* kDiscoveryRules =
    "\t\tip6 daddr ff02::1:2 udp sport 546 udp dport 547 accept\n"
    "\t\tip6 daddr fe80::/10 icmpv6 type nd-router-solicit accept\n"
    "\t\tip6 daddr fe80::/10 icmpv6 type nd-neighbor-solicit accept\n"
    "\t\tip6 daddr fe80::/10 icmpv6 type nd-neighbor-advert accept\n"
    "\t\tip6 daddr ff02::/16 icmpv6 type nd-router-solicit accept\n"
    "\t\tip6 daddr ff02::/16 icmpv6 type nd-neighbor-solicit accept\n"
    "\t\tip6 daddr ff02::/16 icmpv6 type nd-neighbor-advert accept\n";

struct TableCase {
  const char* name;
  const char* peer;
  ProtectionForm form;
  std::string expected;
};

TEST(NftablesTableTest, RendersTheFilterSetAsOneTable) {
  const std::string head =
      "table inet veraro {\n"
      "\tchain output {\n"
      "\t\ttype filter hook output priority filter; policy drop;\n"
      "\t\toif \"lo\" accept\n";
  const std::string tail = "\t}\n}\n";
  // The tunnel form adds "oif 7 accept" ahead of the gateway rule; an IPv6 gateway's rule moves
  // after the IPv4 broadcast rule.
  const TableCase cases[] = {
      {"IPv4 gateway, blocked", "192.0.2.10", ProtectionForm::Blocked,
       head + "\t\tip daddr 192.0.2.10 tcp dport 443 meta mark 0x76657261 accept\n" +
           "\t\tip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n" + kDiscoveryRules +
           tail},
      {"IPv4 gateway, tunnel", "192.0.2.10", ProtectionForm::Tunnel,
       head + "\t\toif 7 accept\n" +
           "\t\tip daddr 192.0.2.10 tcp dport 443 meta mark 0x76657261 accept\n" +
           "\t\tip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n" + kDiscoveryRules +
           tail},
      {"IPv6 gateway, blocked", "2001:db8::10", ProtectionForm::Blocked,
       head + "\t\tip daddr 255.255.255.255 udp sport 68 udp dport 67 accept\n" +
           "\t\tip6 daddr 2001:db8::10 tcp dport 443 meta mark 0x76657261 accept\n" +
           kDiscoveryRules + tail},
  };
  for (const TableCase& c : cases) {
    auto table = renderProtectionTable(emitNetworkProtection(planFor(c.peer, 443), c.form, {}));
    ASSERT_TRUE(table) << c.name << ": " << table.error().text();
    EXPECT_EQ(*table, c.expected) << c.name;
  }
  // Converting index 9 to a LUID and back must give 9.
  EXPECT_EQ(linuxInterfaceIndex(linuxInterfaceLuid(9)), 9U);
}

TEST(NftablesTableTest, RefusesWhatItCannotExpress) {
  std::vector<ProtectionFilter> filters =
      emitNetworkProtection(planFor("192.0.2.10", 443), ProtectionForm::Blocked, {});
  // A flag other than loopback.
  filters[0].conditions[0].value = FlagsValue{.flags = 2};
  EXPECT_FALSE(renderProtectionTable(filters));
  // A block that is not the whole layer's.
  filters = emitNetworkProtection(planFor("192.0.2.10", 443), ProtectionForm::Blocked, {});
  // Adding a protocol condition to a Block filter narrows it to less than the whole layer, which
  // the renderer refuses.
  filters[3].conditions.push_back(
      {.field = ProtectionField::Protocol, .value = ProtocolValue{.protocol = 6}});
  ASSERT_EQ(filters[3].action, ProtectionAction::Block);
  EXPECT_FALSE(renderProtectionTable(filters));
}

}  // namespace
}  // namespace veraro
