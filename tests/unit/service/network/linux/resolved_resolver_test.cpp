#include "service/network/linux/resolved_resolver.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace veraro {
namespace {

// resolvectl's `dns` command over one link's list of server texts.
struct FakeResolvectl {
  std::vector<std::string> listed;
  std::vector<std::vector<std::string>> calls;

  Result<std::string> operator()(const std::vector<std::string>& arguments) {
    calls.push_back(arguments);
    if (arguments.size() == 2) {
      std::string out = "Link 7 (" + arguments[1] + "):";
      for (const std::string& server : listed) {
        out += " " + server;
      }
      return out + "\n";
    }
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
  resolvectl.listed = {"192.0.2.53:5353#dns.example", "[2001:db8::53]:53", "fe80::1%2"};
  ResolvedResolver resolver([&](const std::vector<std::string>& a) { return resolvectl(a); });

  auto v4 = resolver.servers(kLink, IPFamily::V4);
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(*v4, std::vector<net::IPAddress>{*net::IPAddress::parse("192.0.2.53")});
  auto v6 = resolver.servers(kLink, IPFamily::V6);
  ASSERT_TRUE(v6);
  // The zoned server is no address of this program's, and stays.
  EXPECT_EQ(*v6, std::vector<net::IPAddress>{*net::IPAddress::parse("2001:db8::53")});

  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V4, {*net::IPAddress::parse("10.8.0.53")}));
  EXPECT_EQ(
      resolvectl.calls.back(),
      (std::vector<std::string>{"dns", "veraro0", "[2001:db8::53]:53", "fe80::1%2", "10.8.0.53"}));
  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V6, {}));
  ASSERT_TRUE(resolver.setServers(kLink, IPFamily::V4, {}));
  EXPECT_EQ(resolvectl.calls.back(), (std::vector<std::string>{"dns", "veraro0", ""}));
  EXPECT_TRUE(resolvectl.listed.empty());
}

TEST(ResolvedResolver, FailuresAndOddAnswersAreErrors) {
  ResolvedResolver failing([](const std::vector<std::string>&) -> Result<std::string> {
    return fail(Error::plain("resolvectl dns failed: Failed to resolve interface"));
  });
  EXPECT_FALSE(failing.servers(kLink, IPFamily::V4));
  EXPECT_FALSE(failing.setServers(kLink, IPFamily::V4, {}));
  ResolvedResolver odd([](const std::vector<std::string>&) -> Result<std::string> {
    return std::string("Global: 1.1.1.1\n");
  });
  EXPECT_FALSE(odd.servers(kLink, IPFamily::V4));
}

}  // namespace
}  // namespace veraro
