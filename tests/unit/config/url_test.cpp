#include "config/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace veraro {
namespace {

TEST(Url, SplitsEveryPartAndTellsEmptyFromAbsent) {
  auto parts = splitUrl("HTTPS://u:p@[fe80::1]:443/a/b?x=1#top");
  ASSERT_TRUE(parts) << parts.error().text();
  EXPECT_EQ(parts->scheme, "HTTPS");
  EXPECT_EQ(parts->userinfo, "u:p");
  EXPECT_EQ(parts->host, "fe80::1");
  EXPECT_TRUE(parts->bracketed_host);
  EXPECT_EQ(parts->port, "443");
  EXPECT_EQ(parts->path, "/a/b");
  EXPECT_EQ(parts->query, "x=1");
  EXPECT_EQ(parts->fragment, "top");
  EXPECT_EQ(parts->hostPort(), "[fe80::1]:443");

  auto bare = splitUrl("https://h?#");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->userinfo);
  EXPECT_FALSE(bare->port);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");

  // A "?" after the "#" belongs to the fragment; an "@" anywhere in the
  // authority makes user information.
  auto fragment = splitUrl("https://h#a?b");
  ASSERT_TRUE(fragment);
  EXPECT_FALSE(fragment->query);
  auto at = splitUrl("https://a@b@h");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->userinfo, "a@b");
  EXPECT_EQ(at->host, "h");
}

TEST(Url, IPv6Literals) {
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
  for (const auto& c : valid) {
    EXPECT_EQ(parseIPv6(c.text), c.want) << c.text;
  }
  for (std::string_view text :
       {"", ":", ":::", ":1::", "1:", "1::2::3", "12345::", "g::", "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:1.2.3.4", "::1.2.3", "::01.2.3.4",
        "fe80::1%eth0", "1.2.3.4"}) {
    EXPECT_FALSE(parseIPv6(text)) << text;
  }
}

TEST(Url, LoopbackLiterals) {
  for (std::string_view host : {"127.0.0.1", "127.255.1.2", "::1", "0:0:0:0:0:0:0:1", "0::1"}) {
    EXPECT_TRUE(isLoopbackLiteral(host)) << host;
  }
  for (std::string_view host :
       {"128.0.0.1", "127.0.0.01", "127.1", "127.0.0.1.", "::ffff:127.0.0.1", "::127.0.0.1", "::2",
        "1::1", "localhost", ""}) {
    EXPECT_FALSE(isLoopbackLiteral(host)) << host;
  }
}

}  // namespace
}  // namespace veraro
