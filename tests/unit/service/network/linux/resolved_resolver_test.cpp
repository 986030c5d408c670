/*
 * Tests ResolvedResolver against a fake resolvectl that keeps one link's server list as text. The
 * tests check how each family is read and rewritten through `dns` calls, and how runner failures
 * and unrecognized output come back as errors. Two helpers are also tested as pure functions:
 * chooseDNSWriter, which picks between the resolved writer and the resolv.conf writer from a set
 * of facts, and hasMountPoint, which reads mountinfo text.
 */
#include "service/network/linux/resolved_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace veraro {
namespace {

// resolvectl's `dns` command over one link's list of server texts.
struct FakeResolvectl {
  // The server entries as resolvectl would print them, in order; every set call replaces them.
  std::vector<std::string> listed;
  // Every argument list received, so the tests can check the exact last call.
  std::vector<std::vector<std::string>> calls;

  Result<std::string> operator()(const std::vector<std::string>& arguments) {
    calls.push_back(arguments);
    // Two arguments, `dns` and the link name, make a query. It is answered in the one-line form
    // `Link 7 (name): servers`, with the index fixed at 7 whatever link is named.
    if (arguments.size() == 2) {
      std::string out = "Link 7 (" + arguments[1] + "):";
      for (const std::string& server : listed) {
        out += " " + server;
      }
      return out + "\n";
    }
    // Anything longer sets the list to the arguments after the link name. A lone empty argument
    // stands for clearing, as the last call in the first test shows.
    listed.assign(arguments.begin() + 2, arguments.end());
    if (listed == std::vector<std::string>{""}) {
      listed.clear();
    }
    return std::string();
  }
};

const NetworkLink kLink{7, "veraro0", "tun", 1500};

TEST(ResolvedResolver, ChangesOneFamilyAndPassesTheOtherAsItWas) {
  FakeResolvectl resolvectl;
  // Three entries in forms other than a bare address: a port with a server name, a bracketed IPv6
  // address with a port, and a zoned link-local address.
  resolvectl.listed = {"192.0.2.53:5353#dns.example", "[2001:db8::53]:53", "fe80::1%2"};
  ResolvedResolver resolver([&](const std::vector<std::string>& a) { return resolvectl(a); });

  auto v4 = resolver.servers(kLink, IPFamily::V4);
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(*v4, std::vector<net::IPAddress>{*net::IPAddress::parse("192.0.2.53")});
  auto v6 = resolver.servers(kLink, IPFamily::V6);
  ASSERT_TRUE(v6);
  // The zoned server is no address of this program's, and stays.
  EXPECT_EQ(*v6, std::vector<net::IPAddress>{*net::IPAddress::parse("2001:db8::53")});

  // Setting IPv4 resends the IPv6 entries in the text they were listed in, ahead of the new IPv4
  // server.
  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V4, {*net::IPAddress::parse("10.8.0.53")}));
  EXPECT_EQ(
      resolvectl.calls.back(),
      (std::vector<std::string>{"dns", "veraro0", "[2001:db8::53]:53", "fe80::1%2", "10.8.0.53"}));
  // Once both families are cleared, the call carries a single empty argument, and the fake ends
  // with no entries, the zoned one included.
  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V6, {}));
  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V4, {}));
  EXPECT_EQ(resolvectl.calls.back(), (std::vector<std::string>{"dns", "veraro0", ""}));
  EXPECT_TRUE(resolvectl.listed.empty());
}

TEST(ResolvedResolver, FailuresAndOddAnswersAreErrors) {
  // A runner error fails both reading and writing.
  ResolvedResolver failing([](const std::vector<std::string>&) -> Result<std::string> {
    return fail(Error::plain("resolvectl dns failed: Failed to resolve interface"));
  });
  EXPECT_FALSE(failing.servers(kLink, IPFamily::V4));
  EXPECT_FALSE(failing.setServers(kLink, IPFamily::V4, {}));
  // Output with no Link line cannot be read as the link's servers, so servers() fails.
  ResolvedResolver odd([](const std::vector<std::string>&) -> Result<std::string> {
    return std::string("Global: 1.1.1.1\n");
  });
  EXPECT_FALSE(odd.servers(kLink, IPFamily::V4));
}

TEST(DNSWriterChoice, ResolvedOnlyWhereItServesTheNamespace) {
  const std::string stub = "# managed\nnameserver 127.0.0.53\noptions edns0 trust-ad\n";
  const std::string upstream = "nameserver 192.0.2.53\nnameserver 2001:db8::53\n";
  const struct {
    const char* name;
    ResolverFacts facts;
    DNSWriter expected;
  } cases[] = {
      {"stub file, resolved here", {true, stub, true, false}, DNSWriter::Resolved},
      {"stub file of another file name", {true, stub, false, false}, DNSWriter::Resolved},
      {"the other stub address",
       {true, "nameserver 127.0.0.54\n", false, false},
       DNSWriter::Resolved},
      {"resolved's upstream file", {true, upstream, true, false}, DNSWriter::Resolved},
      // A namespace of its own: resolved runs in the first one only.
      {"stub file, resolved in another namespace",
       {false, stub, true, false},
       DNSWriter::ResolvConf},
      {"the namespace's own file mounted over resolved's",
       {true, upstream, true, true},
       DNSWriter::ResolvConf},
      {"a file of its own", {true, upstream, false, false}, DNSWriter::ResolvConf},
      {"stub and another server",
       {true, stub + "nameserver 192.0.2.53\n", false, false},
       DNSWriter::ResolvConf},
      {"stub and an IPv6 server",
       {true, stub + "nameserver 2001:db8::53\n", false, false},
       DNSWriter::ResolvConf},
      {"no servers", {true, "", false, false}, DNSWriter::ResolvConf},
      {"resolved not running", {false, upstream, false, false}, DNSWriter::ResolvConf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseDNSWriter(c.facts), c.expected);
  }
}

TEST(DNSWriterChoice, FindsAMountOverTheResolverFile) {
  // In each mountinfo line the fifth field is the mount point, and a space in it is written as the
  // octal escape \040.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "612 22 0:5 /netns/c/resolv.conf /etc/resolv.conf rw - tmpfs tmpfs rw\n"
      "613 22 0:5 /x /srv/my\\040files rw - tmpfs tmpfs rw\n";
  EXPECT_TRUE(hasMountPoint(mountinfo, "/etc/resolv.conf"));
  // The path is compared in normal form, so a `.` component still finds /etc/resolv.conf, and the
  // escape is decoded before comparing.
  EXPECT_TRUE(hasMountPoint(mountinfo, "/etc/./resolv.conf"));
  EXPECT_TRUE(hasMountPoint(mountinfo, "/srv/my files"));
  EXPECT_FALSE(hasMountPoint(mountinfo, "/run/systemd/resolve/stub-resolv.conf"));
  // /etc is only a directory under the root mount, not a mount point of its own; empty mountinfo
  // has no mount points at all.
  EXPECT_FALSE(hasMountPoint(mountinfo, "/etc"));
  EXPECT_FALSE(hasMountPoint("", "/etc/resolv.conf"));
}

}  // namespace
}  // namespace veraro
