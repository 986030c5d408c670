#include "net/address.hpp"

#include <gtest/gtest.h>

#include "net/tcp.hpp"

namespace veraro::net {
namespace {

TEST(Address, HostPortSplitsAndJoins) {
  const struct {
    std::string_view text;
    std::optional<std::string> host;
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
    const auto split = splitHostPort(c.text);
    ASSERT_EQ(split.has_value(), c.host.has_value());
    if (split) {
      EXPECT_EQ(split->host, *c.host);
      EXPECT_EQ(split->port, c.port);
      EXPECT_EQ(joinHostPort(split->host, split->port), c.text);
    }
  }
}

TEST(Address, IPLiteralsParseStrictly) {
  EXPECT_EQ(IPAddress::parse("10.8.0.2")->text(), "10.8.0.2");
  EXPECT_EQ(IPAddress::parse("FD00:0::2")->text(), "fd00::2");
  EXPECT_EQ((SocketAddress{*IPAddress::parse("::1"), 443}.text()), "[::1]:443");
  for (const char* bad :
       {"", "10.8.0", "010.8.0.2", "10.8.0.256", "fe80::1%eth0", "gw.example", "[::1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IPAddress::parse(bad));
  }
}

TEST(Address, ResolveTakesLiteralsAsTheyAre) {
  auto literal = resolve(Context::background(), "127.0.0.1", 80);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->at(0).text(), "127.0.0.1:80");
  auto named = resolve(Context::background(), "localhost", 80);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_FALSE(named->empty());

  const Context cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  EXPECT_FALSE(resolve(cancelled, "localhost", 80));
}

}  // namespace
}  // namespace veraro::net
