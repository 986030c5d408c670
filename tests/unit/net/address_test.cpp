/*
 * Tests the net address types: host:port splitting and joining, strict parsing of IPv4 and IPv6
 * literals, address classes, ordering of addresses and prefixes, prefix parsing and containment,
 * and resolve(). Most tests push a table of strings through a parser. Where the string parses,
 * they check that printing the value gives back the original text, which pins the canonical form.
 */
#include "net/address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/tcp.hpp"

namespace veraro::net {
namespace {

TEST(Address, HostPortSplitsAndJoins) {
  const struct {
    std::string_view text;
    std::optional<std::string> host;
    // Defaults to 0 for cases that must not split, where the port is never compared.
    std::uint16_t port = 0;
  } cases[] = {
      {"gw.example:443", "gw.example", 443}, {"[fd00::1]:8443", "fd00::1", 8443},
      {"10.0.0.1:0", "10.0.0.1", 0},         {"gw.example", std::nullopt},
      {"gw.example:", std::nullopt},         {":443", std::nullopt},
      {"fd00::1:443", std::nullopt},  // an IPv6 literal needs brackets
      {"[fd00::1]443", std::nullopt},        {"gw.example:65536", std::nullopt},
      {"gw.example:+80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Splitting fails when the port is missing, empty, signed or above 65535, when the host is
    // empty, or when an IPv6 literal has no brackets.
    const auto split = splitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.host.has_value());
    if (split) {
      EXPECT_EQ(split->host, *c.host);
      EXPECT_EQ(split->port, c.port);
      // Joining must rebuild the exact input, so brackets are put back around an IPv6 host such as
      // fd00::1.
      EXPECT_EQ(joinHostPort(split->host, split->port), c.text);
    }
  }
}

TEST(Address, IPLiteralsParseStrictly) {
  EXPECT_EQ(IPAddress::parse("10.8.0.2")->text(), "10.8.0.2");
  // Hex digits print in lower case and the zero run is compressed, so FD00:0::2 prints as fd00::2.
  EXPECT_EQ(IPAddress::parse("FD00:0::2")->text(), "fd00::2");
  // A SocketAddress wraps an IPv6 address in brackets before appending the port.
  EXPECT_EQ((SocketAddress{*IPAddress::parse("::1"), 443}.text()), "[::1]:443");
  // A zero byte ends the text for the system's parser: what follows it must
  // not be ignored.
  const std::string_view bads[] = {
      "",           "10.8.0", "010.8.0.2",         "10.8.0.256", "fe80::1%eth0",
      "gw.example", "[::1]",  {"10.8.0.2\0x", 10}, {"::1\0", 4}};
  // Also refused: a three-part IPv4 address, a leading zero, an octet over 255, a zone suffix, a
  // host name and a bracketed literal.
  for (const std::string_view bad : bads) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(IPAddress::parse(bad));
  }
}

TEST(Address, ClassesFollowTheRanges) {
  const struct {
    std::string_view text;
    bool global;
    bool loopback = false;
    bool mapped = false;
  } cases[] = {
      {"10.8.0.2", true},
      {"172.31.255.255", true},
      {"203.0.113.1", true},
      {"fd00::2", true},
      {"2001:db8::1", true},
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"::1", false, true},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"ff02::fb", false},
      {"169.254.10.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},  // beyond fe80::/10
      {"255.255.255.255", false},
      {"255.255.255.254", true},
      {"::ffff:10.8.0.2", true, false, true},
      {"::fffe:10.8.0.2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const IPAddress ip = *IPAddress::parse(c.text);
    EXPECT_EQ(isGlobalUnicast(ip), c.global);
    EXPECT_EQ(isLoopback(ip), c.loopback);
    EXPECT_EQ(isV4Mapped(ip), c.mapped);
  }
}

TEST(Address, OrderPutsIPv4FirstThenValue) {
  std::vector<IPAddress> addresses;
  for (const char* text :
       {"fd00::1", "10.0.0.2", "::2", "9.255.255.255", "10.0.0.10", "2001:db8::1", "255.0.0.0"}) {
    addresses.push_back(*IPAddress::parse(text));
  }
  std::ranges::sort(addresses);
  std::vector<std::string> texts;
  for (const IPAddress& ip : addresses) {
    texts.push_back(ip.text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"9.255.255.255", "10.0.0.2", "10.0.0.10", "255.0.0.0",
                                             "::2", "2001:db8::1", "fd00::1"}));

  std::vector<IPPrefix> prefixes;
  for (const char* text : {"10.0.0.0/16", "::/0", "10.0.0.0/8", "0.0.0.0/0", "9.0.0.0/8"}) {
    prefixes.push_back(*IPPrefix::parse(text));
  }
  std::ranges::sort(prefixes);
  texts.clear();
  for (const IPPrefix& prefix : prefixes) {
    texts.push_back(prefix.text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0/0", "9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16",
                                             "::/0"}));
}

TEST(Address, PrefixesParseStrictly) {
  const struct {
    std::string_view text;
    bool parses;
    bool canonical = false;
  } cases[] = {
      {"10.1.2.0/24", true, true},
      {"10.1.2.3/24", true, false},
      {"10.1.2.3/32", true, true},
      {"0.0.0.0/0", true, true},
      {"10.0.0.0/0", true, false},
      {"10.1.2.128/25", true, true},
      {"10.1.2.64/25", true, false},
      {"fd00::/8", true, true},
      {"fd00::1/127", true, false},
      {"fd00::1/128", true, true},
      {"::/0", true, true},
      {"10.1.2.0/33", false},
      {"fd00::/129", false},
      {"10.1.2.0/024", false},
      {"10.1.2.0/+24", false},
      {"10.1.2.0/-1", false},
      {"10.1.2.0/", false},
      {"10.1.2.0", false},
      {"/24", false},
      {"10.1.2.0/24/8", false},
      {"fe80::%eth0/64", false},
      {"10.1.2.0 /24", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto prefix = IPPrefix::parse(c.text);
    ASSERT_EQ(prefix.has_value(), c.parses);
    if (prefix) {
      EXPECT_EQ(prefix->canonical(), c.canonical);
      // text() keeps the address as written rather than masking it, so a non-canonical prefix
      // prints unchanged.
      EXPECT_EQ(prefix->text(), c.text);
    }
  }
}

TEST(Address, PrefixContainsItsFamilyOnly) {
  const struct {
    std::string_view prefix;
    std::string_view ip;
    bool contains;
  } cases[] = {
      {"10.8.0.0/16", "10.8.255.255", true}, {"10.8.0.0/16", "10.9.0.0", false},
      {"10.8.0.0/13", "10.15.0.1", true},    {"10.8.0.0/13", "10.16.0.1", false},
      {"0.0.0.0/0", "203.0.113.1", true},    {"0.0.0.0/0", "fd00::1", false},
      {"::/0", "10.0.0.1", false},           {"::/0", "fd00::1", true},
      {"fd00::/15", "fd01::1", true},        {"fd00::/16", "fd01::1", false},
      {"10.0.0.1/32", "10.0.0.1", true},     {"10.0.0.1/32", "10.0.0.2", false},
      {"::ffff:0:0/96", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.ip));
    EXPECT_EQ(IPPrefix::parse(c.prefix)->contains(*IPAddress::parse(c.ip)), c.contains);
  }
}

TEST(Address, ResolveTakesLiteralsAsTheyAre) {
  auto literal = resolve(Context::background(), "127.0.0.1", 80);
  ASSERT_TRUE(literal);
  // The literal comes back as the first address, with the requested port joined in.
  EXPECT_EQ(literal->at(0).text(), "127.0.0.1:80");
  auto named = resolve(Context::background(), "localhost", 80);
  ASSERT_TRUE(named) << named.error().text();
  // localhost goes through name resolution, and the test only requires at least one address back.
  EXPECT_FALSE(named->empty());

  const Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  // A context cancelled before the call makes resolve fail even for a name that resolves.
  EXPECT_FALSE(resolve(cancelled, "localhost", 80));
}

TEST(IPAddressText, IPv6Literals) {
  using V6 = std::array<std::uint8_t, 16>;
  const struct {
    std::string_view text;
    V6 want;
  } valid[] = {
      {"::", V6{}},
      {"::1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", V6{0, 1}},
      {"1:2:3:4:5:6:7:8", V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"fe80::aB:1", V6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0, 1}},
      {"::ffff:1.2.3.4", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
  };
  // parseIPv6 yields 16 bytes in network order. "1::" fills only the second byte, and an embedded
  // IPv4 address fills the last four.
  for (const auto& c : valid) {
    EXPECT_EQ(parseIPv6(c.text), c.want) << c.text;
  }
  for (std::string_view text :
       {"", ":", ":::", ":1::", "1:", "1::2::3", "12345::", "g::", "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::01.2.3.4",
        "fe80::1%eth0", "1.2.3.4"}) {
    // Refused: a lone or tripled colon, a second ::, a group of five digits, a non-hex digit, too
    // many groups, an embedded IPv4 that is short or has a leading zero or overflows the 128 bits,
    // a zone suffix, and a bare IPv4 address.
    EXPECT_FALSE(parseIPv6(text)) << text;
  }
}

}  // namespace
}  // namespace veraro::net
