/*
 * Tests splitUrl, which breaks a URL into parts, keeping their case and telling an empty part from
 * an absent one, and isLoopbackLiteral, which accepts only loopback IP literals written in full
 * form.
 */
#include "config/url.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace veraro {
namespace {

TEST(Url, SplitsEveryPartAndTellsEmptyFromAbsent) {
  // The brackets around the IPv6 host are removed from host but recorded in bracketed_host, and
  // hostPort puts them back.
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

  // "?" and "#" with nothing after them give empty query and fragment, while userinfo and port are
  // absent.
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
  // The last "@" in the authority separates the user information from the host.
  auto at = splitUrl("https://a@b@h");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->userinfo, "a@b");
  EXPECT_EQ(at->host, "h");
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
