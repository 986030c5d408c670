/*
 * Checks resolv.conf handling in two ways. The first uses the text functions resolvConfServers and
 * withResolvConfServers on strings, where replacing one family's servers and then writing back the
 * old list should restore the text. The second uses ResolvConfResolver on real files in a
 * temporary directory, following a symlink and creating a missing file.
 */
#include "service/network/linux/resolv_conf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veraro {
namespace {

// Parses each text and dereferences the result without a check, so every text given must be a
// valid address.
std::vector<net::IPAddress> servers(std::initializer_list<const char*> texts) {
  std::vector<net::IPAddress> out;
  for (const char* text : texts) {
    out.push_back(*net::IPAddress::parse(text));
  }
  return out;
}

TEST(ResolvConfText, ReplacesOneFamilyAndUndoGivesBackTheSameText) {
  struct Case {
    std::string name;
    std::string text;
    IPFamily family;
    std::vector<net::IPAddress> tunnel;
    std::string expected;
    // Undo with the servers read before gives back the text.
    bool exact_undo = true;
  };
  // exact_undo is false where the replacement loses text that the old server list cannot bring
  // back: several lines of one family merged into one block, or a nameserver line with a trailing
  // comment.
  const std::vector<Case> cases = {
      {"replaced in place", "search a\nnameserver 1.1.1.1\nnameserver 2001:db8::1\noptions x\n",
       IPFamily::V4, servers({"10.8.0.53", "10.8.0.54"}),
       "search a\nnameserver 10.8.0.53\nnameserver 10.8.0.54\nnameserver 2001:db8::1\noptions x\n"},
      {"family absent: before the other family's", "nameserver 1.1.1.1\n", IPFamily::V6,
       servers({"fd00::53"}), "nameserver fd00::53\nnameserver 1.1.1.1\n"},
      {"no nameserver at all: at the end", "# nothing\nsearch b", IPFamily::V4,
       servers({"10.8.0.53"}), "# nothing\nsearch b\nnameserver 10.8.0.53"},
      {"empty file", "", IPFamily::V4, servers({"10.8.0.53"}), "nameserver 10.8.0.53\n"},
      {"several lines of the family become one block",
       "nameserver 1.1.1.1\nnameserver 2001:db8::1\nnameserver 8.8.8.8\n", IPFamily::V4,
       servers({"10.8.0.53"}), "nameserver 10.8.0.53\nnameserver 2001:db8::1\n", false},
      {"comments, tabs and zones are left alone",
       "nameserver\t1.1.1.1 # main\n#nameserver 9.9.9.9\nnameserver fe80::1%eth0\n", IPFamily::V4,
       servers({}), "#nameserver 9.9.9.9\nnameserver fe80::1%eth0\n", false},
  };
  // Each case gets three checks: the changed text, that reading it back gives exactly the new
  // servers, and, where exact_undo holds, that writing the servers read before restores the
  // original.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = resolvConfServers(c.text, c.family);
    const std::string changed = withResolvConfServers(c.text, c.family, c.tunnel);
    EXPECT_EQ(changed, c.expected);
    EXPECT_EQ(resolvConfServers(changed, c.family), c.tunnel);
    if (c.exact_undo) {
      EXPECT_EQ(withResolvConfServers(changed, c.family, before), c.text);
    }
  }
}

TEST(ResolvConfFile, ReplacesTheLinkedFileKeepingLinkAndMode) {
  const testing::TempDir dir;
  const auto file = dir.path() / "real.conf";
  const auto link = dir.path() / "resolv.conf";
  testing::writeFile(file, "nameserver 192.0.2.53\n");
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  // The resolver is given the link's path, not the file's. The checks after setServers show the
  // target rewritten while the link stays a link and the 0644 mode survives.
  std::filesystem::create_symlink(file, link);

  ResolvConfResolver resolver(link);
  const NetworkLink any{7, "veraro0", "tun", 1500};
  ASSERT_TRUE(resolver.setServers(any, IPFamily::V4, servers({"10.8.0.53"})));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::readFile(file), "nameserver 10.8.0.53\n");
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
  auto read = resolver.servers(any, IPFamily::V4);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, servers({"10.8.0.53"}));

  // A file that is not there reads as no servers and is made when needed.
  ResolvConfResolver missing(dir.path() / "none.conf");
  // none.conf was never written: servers() succeeds with an empty list, and setServers creates the
  // file holding only the new line.
  auto none = missing.servers(any, IPFamily::V6);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(missing.setServers(any, IPFamily::V6, servers({"fd00::53"})));
  EXPECT_EQ(testing::readFile(dir.path() / "none.conf"), "nameserver fd00::53\n");
}

}  // namespace
}  // namespace veraro
