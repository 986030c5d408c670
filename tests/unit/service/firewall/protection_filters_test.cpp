/*
 * Checks the network-protection filter set and its helpers without touching a firewall.
 * emitNetworkProtection turns an IPPlan, a ProtectionForm and an application id into
 * ProtectionFilter values, and describeFilter renders each filter as one text line, so a whole set
 * can be compared against a table. Further tests cover the GUID keys derived from the sublayer,
 * wfpGUID's parsing, checkProtectionPlan's refusals, and the fake that other platform tests use in
 * place of the real protection. Every plan comes from planFor, so the interface LUID and index are
 * the same in every case.
 */
#include "service/firewall/protection_filters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_network_protection.hpp"

namespace veraro {
namespace {

// A short stand-in for the application id the system derives from the
// executable's path.
const std::vector<std::uint8_t> kAppId = {0x61, 0x00, 0x62, 0x00};

// Builds a plan with a fixed interface and the given peer and port. The peer text must parse,
// because the optional from parse is dereferenced without a check. This LUID is what the tunnel
// form's interface permits show as luid:0x35000000000007.
IPPlan planFor(const char* peer, std::uint16_t port) {
  IPPlan plan;
  plan.interface_info = {.mtu = 1500,
                         .interface_index = 7,
                         .interface_luid = 0x35000000000007ULL,
                         .backend = "wintun"};
  plan.peer = *net::IPAddress::parse(peer);
  plan.peer_port = port;
  return plan;
}

// Renders a set as one describeFilter line per filter, each ended by a newline. An expected table
// must therefore end with a newline too, as the raw strings below do, and an empty set renders as
// an empty string.
std::string render(const std::vector<ProtectionFilter>& filters) {
  std::string text;
  for (const ProtectionFilter& filter : filters) {
    text += describeFilter(filter);
    text += '\n';
  }
  return text;
}

// One row of the table-driven test: the plan's peer and port, the form to emit, and the full
// expected rendering. The name becomes the test's suffix.
struct FilterSetCase {
  const char* name;
  const char* peer;
  std::uint16_t port;
  ProtectionForm form;
  const char* expected;
};

// Within each of the four layers, filters run from weight 15 down to the weight 0 block. Keys
// count up from 1 in emission order, so the tunnel form's extra weight-14 interface permit on each
// layer shifts every later key: the IPv4 blocked set ends at 26 and the tunnel sets at 30. The
// weight-13 peer permit sits only on the two layers of the peer's address family, and only its
// connect-layer copy carries the app blob. The two boot-time blocks keep keys 63 and 64 in every
// set.
const FilterSetCase kFilterSets[] = {
    {"ipv4_gateway_blocked", "192.0.2.10", 443, ProtectionForm::Blocked,
     R"(1 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 15 persistent flags&=flags:0x1
2 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 13 persistent remote=v4:0xc000020a protocol=u8:6 port=u16:443 app=blob:61006200
3 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
4 FWPM_LAYER_ALE_AUTH_CONNECT_V4 block 0 persistent
5 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 15 persistent flags&=flags:0x1
6 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
7 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
8 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
9 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
10 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
11 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
12 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
13 FWPM_LAYER_ALE_AUTH_CONNECT_V6 block 0 persistent
14 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 15 persistent flags&=flags:0x1
15 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 13 persistent remote=v4:0xc000020a protocol=u8:6 port=u16:443
16 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
17 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 persistent
18 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 15 persistent flags&=flags:0x1
19 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
20 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
21 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
22 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
23 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
24 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
25 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
26 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 persistent
63 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 boot-time
64 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 boot-time
)"},
    {"ipv4_gateway_tunnel", "192.0.2.10", 443, ProtectionForm::Tunnel,
     R"(1 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 15 persistent flags&=flags:0x1
2 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 14 persistent interface=luid:0x35000000000007
3 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 13 persistent remote=v4:0xc000020a protocol=u8:6 port=u16:443 app=blob:61006200
4 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
5 FWPM_LAYER_ALE_AUTH_CONNECT_V4 block 0 persistent
6 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 15 persistent flags&=flags:0x1
7 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 14 persistent interface=luid:0x35000000000007
8 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
9 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
10 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
11 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
12 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
13 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
14 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
15 FWPM_LAYER_ALE_AUTH_CONNECT_V6 block 0 persistent
16 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 15 persistent flags&=flags:0x1
17 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 14 persistent interface=luid:0x35000000000007
18 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 13 persistent remote=v4:0xc000020a protocol=u8:6 port=u16:443
19 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
20 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 persistent
21 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 15 persistent flags&=flags:0x1
22 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 14 persistent interface=luid:0x35000000000007
23 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
24 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
25 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
26 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
27 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
28 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
29 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
30 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 persistent
63 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 boot-time
64 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 boot-time
)"},
    // The peer permit moves to the IPv6 layers, with the address as 16
    // bytes; the counts stay.
    {"ipv6_gateway_tunnel", "2001:db8::10", 8443, ProtectionForm::Tunnel,
     R"(1 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 15 persistent flags&=flags:0x1
2 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 14 persistent interface=luid:0x35000000000007
3 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
4 FWPM_LAYER_ALE_AUTH_CONNECT_V4 block 0 persistent
5 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 15 persistent flags&=flags:0x1
6 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 14 persistent interface=luid:0x35000000000007
7 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 13 persistent remote=v6:2001:db8::10 protocol=u8:6 port=u16:8443 app=blob:61006200
8 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
9 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
10 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
11 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
12 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
13 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
14 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
15 FWPM_LAYER_ALE_AUTH_CONNECT_V6 block 0 persistent
16 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 15 persistent flags&=flags:0x1
17 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 14 persistent interface=luid:0x35000000000007
18 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
19 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 persistent
20 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 15 persistent flags&=flags:0x1
21 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 14 persistent interface=luid:0x35000000000007
22 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 13 persistent remote=v6:2001:db8::10 protocol=u8:6 port=u16:8443
23 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
24 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
25 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
26 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
27 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
28 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
29 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
30 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 persistent
63 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 boot-time
64 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 boot-time
)"},
    // The peer permit is written for a loopback gateway too (the loopback
    // permit lets its traffic out anyway).
    {"loopback_gateway_blocked", "127.0.0.1", 9443, ProtectionForm::Blocked,
     R"(1 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 15 persistent flags&=flags:0x1
2 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 13 persistent remote=v4:0x7f000001 protocol=u8:6 port=u16:9443 app=blob:61006200
3 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
4 FWPM_LAYER_ALE_AUTH_CONNECT_V4 block 0 persistent
5 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 15 persistent flags&=flags:0x1
6 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
7 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
8 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
9 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
10 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
11 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
12 FWPM_LAYER_ALE_AUTH_CONNECT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
13 FWPM_LAYER_ALE_AUTH_CONNECT_V6 block 0 persistent
14 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 15 persistent flags&=flags:0x1
15 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 13 persistent remote=v4:0x7f000001 protocol=u8:6 port=u16:9443
16 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 permit 12 persistent protocol=u8:17 local-port=u16:68 port=u16:67 remote=v4:0xffffffff
17 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 persistent
18 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 15 persistent flags&=flags:0x1
19 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:17 local-port=u16:546 port=u16:547 remote=v6:ff02::1:2
20 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:fe80::/10
21 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:fe80::/10
22 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:fe80::/10
23 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:133 remote=v6mask:ff02::/16
24 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:135 remote=v6mask:ff02::/16
25 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 permit 12 persistent protocol=u8:58 local-port=u16:136 remote=v6mask:ff02::/16
26 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 persistent
63 FWPM_LAYER_OUTBOUND_TRANSPORT_V4 block 0 boot-time
64 FWPM_LAYER_OUTBOUND_TRANSPORT_V6 block 0 boot-time
)"},
};

// Parameterised fixture; WholeTable runs once for each FilterSetCase.
class FilterSetTest : public ::testing::TestWithParam<FilterSetCase> {};

// The whole rendering is compared at once, so an added, dropped or reordered filter, or a shifted
// key, fails the case with a text diff.
TEST_P(FilterSetTest, WholeTable) {
  const FilterSetCase& c = GetParam();
  EXPECT_EQ(render(emitNetworkProtection(planFor(c.peer, c.port), c.form, kAppId)), c.expected);
}

// The name generator uses each case's name as the test suffix. gtest accepts only letters, digits
// and underscores there, so new case names must keep to those.
INSTANTIATE_TEST_SUITE_P(ProtectionFilterSets, FilterSetTest, ::testing::ValuesIn(kFilterSets),
                         [](const auto& test) { return std::string(test.param.name); });

// A filter key is the sublayer GUID with its first group raised by the index, and the other groups
// stay the same. For example, 0xc4c6d577 + 1 gives c4c6d578 for key 1, and 0xc4c6d577 + 64 (0x40)
// gives c4c6d5b7 for key 64.
TEST(ProtectionKeysTest, KeysAreTheSublayerWithData1Increased) {
  EXPECT_EQ(guidText(kProtectionSublayer), "c4c6d577-3cde-4cbe-a6c2-74b65a06b901");
  EXPECT_EQ(guidText(protectionFilterKey(1)), "c4c6d578-3cde-4cbe-a6c2-74b65a06b901");
  EXPECT_EQ(guidText(protectionFilterKey(64)), "c4c6d5b7-3cde-4cbe-a6c2-74b65a06b901");
}

TEST(ProtectionKeysTest, WfpGUIDParsesOnlyThe8_4_4_4_12Form) {
  // Upper-case hexadecimal is accepted and gives the same GUID as the lower-case constant.
  const auto parsed = wfpGUID("C4C6D577-3cde-4cbe-a6c2-74b65a06b901");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, kProtectionSublayer);
  // Each of these is refused, the empty string included. wfpGUID takes only the 36-character
  // 8-4-4-4-12 form, with dashes at exactly those four places.
  for (const char* bad : {
           "{c4c6d577-3cde-4cbe-a6c2-74b65a06b901}",  // braces
           "c4c6d5773cde4cbea6c274b65a06b901",        // no dashes
           "c4c6d577-3cde-4cbe-a6c274b65a06b-901",    // dash out of place
           "c4c6d577-3cde-4cbe-a6c2-74b65a06b90",     // short
           "c4c6d577-3cde-4cbe-a6c2-74b65a06b9011",   // long
           "g4c6d577-3cde-4cbe-a6c2-74b65a06b901",    // not hexadecimal
           "",
       }) {
    EXPECT_FALSE(wfpGUID(bad)) << bad;
  }
  // Every identifier the filters name parses (a typo would leave it zero).
  for (const ProtectionLayer layer : kProtectionLayers) {
    EXPECT_NE(protectionLayerKey(layer), Guid{}) << protectionLayerName(layer);
  }
  // These are the seven fields that the expected tables name, from interface through app.
  for (const ProtectionField field :
       {ProtectionField::Interface, ProtectionField::Remote, ProtectionField::Port,
        ProtectionField::LocalPort, ProtectionField::Protocol, ProtectionField::Flags,
        ProtectionField::App}) {
    EXPECT_NE(protectionFieldKey(field), Guid{}) << protectionFieldName(field);
  }
}

// checkProtectionPlan refuses an unspecified or IPv4-mapped peer, a zero peer port and a zero
// interface LUID, each with Code::Config. A loopback IPv4 peer and a plain IPv6 peer pass.
TEST(ProtectionPlanTest, RefusesAPlanWithoutPeerPortOrLUID) {
  struct Case {
    const char* name;
    IPPlan plan;
  };
  // planFor always sets a port and LUID, so these two cases change them after the plan is built.
  IPPlan no_port = planFor("192.0.2.10", 0);
  IPPlan no_luid = planFor("192.0.2.10", 443);
  no_luid.interface_info.interface_luid = 0;
  const Case cases[] = {
      {"unspecified IPv4 peer", planFor("0.0.0.0", 443)},
      {"unspecified IPv6 peer", planFor("::", 443)},
      {"IPv4-mapped peer", planFor("::ffff:192.0.2.10", 443)},
      {"no peer port", no_port},
      {"no interface LUID", no_luid},
  };
  // ASSERT_FALSE ends the test before error() is read from a Status that succeeded.
  for (const Case& c : cases) {
    const Status checked = checkProtectionPlan(c.plan);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code(), Code::Config) << c.name;
  }
  EXPECT_TRUE(checkProtectionPlan(planFor("127.0.0.1", 443)));
  EXPECT_TRUE(checkProtectionPlan(planFor("2001:db8::10", 443)));
}

// The fake the network platforms' tests use: a failed request leaves the set
// in force as it was.
TEST(FakeNetworkProtectionTest, FailedRequestKeepsTheSetInForce) {
  // Drives the fake through one good protect, two failing requests and one good release, then
  // checks its state and its call log.
  testing::FakeNetworkProtection protection;
  const IPPlan plan = planFor("192.0.2.10", 443);
  ASSERT_TRUE(protection.protect(plan, ProtectionForm::Blocked));
  // The injected error makes the next request fail; that request is still recorded in calls(),
  // marked "-> failed".
  protection.failNextCall(Error(Code::NetworkRecovery, "injected"));
  EXPECT_FALSE(protection.protect(plan, ProtectionForm::Tunnel));
  // A release of a plan with port zero fails as well and is logged the same way.
  EXPECT_FALSE(protection.release(planFor("192.0.2.10", 0)));
  // Neither failure changed the state: it still names the blocked form with the first plan's peer,
  // port and LUID.
  EXPECT_EQ(protection.state(), "blocked peer=192.0.2.10:443 luid=0x35000000000007");
  ASSERT_TRUE(protection.release(plan));
  EXPECT_EQ(protection.state(), "released");
  // The log records each request in order with its kind, form, peer, port and LUID, and "->
  // failed" appears only on the two that failed.
  EXPECT_EQ(protection.calls(),
            (std::vector<std::string>{
                "protect blocked peer=192.0.2.10:443 luid=0x35000000000007",
                "protect tunnel peer=192.0.2.10:443 luid=0x35000000000007 -> failed",
                "release peer=192.0.2.10:0 luid=0x35000000000007 -> failed",
                "release peer=192.0.2.10:443 luid=0x35000000000007",
            }));
}

}  // namespace
}  // namespace veraro
