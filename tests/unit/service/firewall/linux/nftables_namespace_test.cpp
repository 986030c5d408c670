#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/linux/unique_fd.hpp"
#include "service/device/linux/tun_adapter.hpp"
#include "service/firewall/linux/nftables_protection.hpp"
#include "support/linux_socket.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

// In a namespace of the test's own: an "uplink" TUN interface on
// 10.90.0.1/24 whose far end 10.90.0.2 plays the gateway, and the tunnel's
// TUN interface on 10.91.0.1/24. Reading a TUN descriptor shows what left
// the machine through that interface; a datagram the output chain drops
// fails its send with EPERM.
constexpr const char* kUplink = "fwuplink0";
constexpr const char* kTunnel = "fwtunnel0";
constexpr const char* kGateway = "10.90.0.2";
constexpr const char* kInsideTunnel = "10.91.0.2";
constexpr std::uint16_t kGatewayPort = 443;

bool configure(const char* name, const char* address) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq change{};
  std::strncpy(change.ifr_name, name, IFNAMSIZ - 1);
  if (address != nullptr) {
    sockaddr_in value = testing::ipv4Endpoint(address, 0);
    std::memcpy(&change.ifr_addr, &value, sizeof value);
    if (::ioctl(socket.get(), SIOCSIFADDR, &change) != 0) {
      return false;
    }
    value = testing::ipv4Endpoint("255.255.255.0", 0);
    std::memcpy(&change.ifr_netmask, &value, sizeof value);
    if (::ioctl(socket.get(), SIOCSIFNETMASK, &change) != 0) {
      return false;
    }
  }
  if (::ioctl(socket.get(), SIOCGIFFLAGS, &change) != 0) {
    return false;
  }
  change.ifr_flags = static_cast<short>(change.ifr_flags | IFF_UP);
  return ::ioctl(socket.get(), SIOCSIFFLAGS, &change) == 0;
}

int openTun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd >= 0 && ::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The next IPv4 packet that left through a TUN interface (the kernel's own
// IPv6 chatter is skipped), waiting at most 10 s.
std::optional<std::vector<std::uint8_t>> nextIPv4Packet(int tun) {
  for (;;) {
    pollfd ready{.fd = tun, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 10'000) != 1) {
      return std::nullopt;
    }
    std::vector<std::uint8_t> packet(2048);
    const ssize_t got = ::read(tun, packet.data(), packet.size());
    if (got > 20 && (packet[0] >> 4U) == 4) {
      packet.resize(static_cast<std::size_t>(got));
      return packet;
    }
  }
}

std::uint16_t portAt(const std::vector<std::uint8_t>& packet, std::size_t offset) {
  return static_cast<std::uint16_t>((packet[offset] << 8U) | packet[offset + 1]);
}

// Whether a file whose name holds `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// 0 when the datagram left, else the errno of the send.
int sendDatagram(const char* address, std::uint16_t port) {
  const UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = testing::ipv4Endpoint(address, port);
  return ::sendto(socket.get(), "probe", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                 5
             ? 0
             : errno;
}

// A TCP connection attempt to the gateway; its SYN goes out unless the
// output chain drops it (connect() does not tell).
int startConnect(std::uint16_t port, bool marked) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (marked) {
    EXPECT_TRUE(markGatewaySocket(fd));
  }
  const sockaddr_in to = testing::ipv4Endpoint(kGateway, port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  return ntohs(local.sin_port);
}

// What the boot protection unit does, as systemd would do it, with the
// unit's state directory standing for `state`: when every
// ConditionPathExists= holds, its ExecStart= runs (in this thread's network
// namespace, which the child inherits); the command's exit status, or none
// when a condition kept it from running.
std::optional<int> runBootUnit(const std::filesystem::path& state) {
  std::ifstream unit(std::filesystem::path(VERARO_PACKAGE_DIR) / "linux" /
                     "veraro-protection.service");
  EXPECT_TRUE(unit) << "no boot protection unit";
  const auto local = [&](std::string value) {
    const std::string unit_state = "/var/lib/veraro/state";
    if (value.starts_with(unit_state)) {
      value.replace(0, unit_state.size(), state.string());
    }
    return value;
  };
  std::vector<std::string> command;
  bool holds = true;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with("ConditionPathExists=")) {
      holds = holds && std::filesystem::exists(local(line.substr(line.find('=') + 1)));
    } else if (line.starts_with("ExecStart=")) {
      std::istringstream words(line.substr(line.find('=') + 1));
      for (std::string word; words >> word;) {
        command.push_back(local(word));
      }
    }
  }
  EXPECT_FALSE(command.empty()) << "the unit runs nothing";
  if (!holds || command.empty()) {
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (std::string& word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

class NftablesNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for nftables and TUN interfaces";
    }
    struct stat tun {};
    if (::stat("/dev/net/tun", &tun) != 0) {
      GTEST_SKIP() << "no /dev/net/tun";
    }
    // nftables runs only inside this namespace, never on the host's.
    namespace_.emplace();
    if (!namespace_->entered()) {
      GTEST_SKIP() << "cannot enter a private network namespace: " << namespace_->failure();
    }
    if (!runNftables("list ruleset")) {
      GTEST_SKIP() << "no nftables in the kernel";
    }
    uplink_.emplace(openTun(kUplink));
    tunnel_.emplace(openTun(kTunnel));
    ASSERT_GE(uplink_->get(), 0) << std::strerror(errno);
    ASSERT_GE(tunnel_->get(), 0) << std::strerror(errno);
    ASSERT_TRUE(configure("lo", nullptr)) << std::strerror(errno);
    ASSERT_TRUE(configure(kUplink, "10.90.0.1")) << std::strerror(errno);
    ASSERT_TRUE(configure(kTunnel, "10.91.0.1")) << std::strerror(errno);
    plan_.interface_info = {.mtu = 1500,
                            .interface_index = ::if_nametoindex(kTunnel),
                            .interface_luid = linuxInterfaceLuid(::if_nametoindex(kTunnel)),
                            .backend = "wintun"};
    plan_.peer = *net::IPAddress::parse(kGateway);
    plan_.peer_port = kGatewayPort;
  }

  void TearDown() override {
    tunnel_.reset();
    uplink_.reset();
    namespace_.reset();
  }

  // What nftables reads back of the table.
  static std::string tableNow() {
    auto listed = runNftables("list table inet veraro");
    return listed ? *listed : "(" + listed.error().text() + ")";
  }

  // The table as rendered, with the tunnel interface by name, as nftables
  // prints an interface that exists.
  std::string expectedTable(ProtectionForm form) const {
    auto table = renderProtectionTable(emitNetworkProtection(plan_, form, {}));
    EXPECT_TRUE(table);
    std::string text = table ? *table : "";
    const std::string by_index = "oif " + std::to_string(plan_.interface_info.interface_index);
    if (const auto at = text.find(by_index); at != std::string::npos) {
      text.replace(at, by_index.size(), std::string("oif \"") + kTunnel + "\"");
    }
    return text;
  }

  std::optional<testing::ThreadNetworkNamespace> namespace_;
  std::optional<UniqueFd> uplink_;
  std::optional<UniqueFd> tunnel_;
  IPPlan plan_;
  NftablesProtection protection_;
};

TEST_F(NftablesNamespaceTest, BlockedFormLetsOutOnlyLoopbackAndTheMarkedGatewayConnection) {
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Blocked));
  EXPECT_EQ(tableNow(), expectedTable(ProtectionForm::Blocked));

  // Outside the tunnel, and into the tunnel interface: dropped.
  EXPECT_EQ(sendDatagram(kGateway, 53), EPERM);
  EXPECT_EQ(sendDatagram(kInsideTunnel, 53), EPERM);

  // Loopback passes.
  const UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in bound = testing::ipv4Endpoint("127.0.0.1", 0);
  ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
  EXPECT_EQ(sendDatagram("127.0.0.1", localPort(receiver.get())), 0);
  char got[8] = {};
  EXPECT_EQ(::recv(receiver.get(), got, sizeof got, MSG_DONTWAIT), 5);

  // Of three connection attempts to the gateway, made in this order, only the
  // marked one to the gateway's port leaves: its SYN is the first packet out.
  const UniqueFd unmarked(startConnect(kGatewayPort, false));
  const UniqueFd other_port(startConnect(kGatewayPort + 1, true));
  const UniqueFd gateway(startConnect(kGatewayPort, true));
  const auto syn = nextIPv4Packet(uplink_->get());
  ASSERT_TRUE(syn) << "nothing left through the uplink";
  ASSERT_EQ((*syn)[9], 6);
  const std::size_t tcp = ((*syn)[0] & 0x0fU) * 4U;
  EXPECT_EQ(portAt(*syn, tcp), localPort(gateway.get()));
  EXPECT_EQ(portAt(*syn, tcp + 2), kGatewayPort);
}

TEST_F(NftablesNamespaceTest, TunnelFormLetsOutWhatUsesTheTunnelInterface) {
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Blocked));
  // Tightened and loosened in place: each request replaces the table.
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Tunnel));
  EXPECT_EQ(tableNow(), expectedTable(ProtectionForm::Tunnel));

  EXPECT_EQ(sendDatagram(kInsideTunnel, 53), 0);
  const auto out = nextIPv4Packet(tunnel_->get());
  ASSERT_TRUE(out) << "nothing left through the tunnel";
  EXPECT_EQ((*out)[9], 17);
  EXPECT_EQ(std::vector<std::uint8_t>(out->begin() + 16, out->begin() + 20),
            (std::vector<std::uint8_t>{10, 91, 0, 2}));
  // Outside the tunnel stays closed.
  EXPECT_EQ(sendDatagram(kGateway, 53), EPERM);
}

TEST_F(NftablesNamespaceTest, ProtectReplacesTheWholeTableAndReleaseRemovesIt) {
  // A table of the same name left with other content (a chain of its own).
  const auto stale = runNftables(
      "table inet veraro {\n chain stale {\n type filter hook input priority 0; policy drop;\n "
      "}\n}\n");
  ASSERT_TRUE(stale) << stale.error().text();
  ASSERT_NE(tableNow().find("stale"), std::string::npos);
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Blocked));
  EXPECT_EQ(tableNow(), expectedTable(ProtectionForm::Blocked));
  // The library stays for the session's further commands.
  EXPECT_TRUE(mapped("libnftables"));

  // A plan that cannot be protected is refused before nftables is touched.
  IPPlan no_port = plan_;
  no_port.peer_port = 0;
  const Status refused = protection_.release(no_port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Config);
  EXPECT_EQ(tableNow(), expectedTable(ProtectionForm::Blocked));

  ASSERT_TRUE(protection_.release(plan_));
  EXPECT_EQ(runNftables("list ruleset"), "");
  EXPECT_EQ(sendDatagram(kGateway, 53), 0);
  // Nothing left to remove is no failure.
  EXPECT_TRUE(protection_.release(plan_));
  // The library and what it pulls in go with the release.
  EXPECT_FALSE(mapped("libnftables"));
  EXPECT_FALSE(mapped("libgmp"));
}

// A reboot with a journal pending: the boot unit puts up exactly the table
// the service had in its blocked form, whatever form was in force last;
// without a journal, or after a release, it puts up nothing.
TEST_F(NftablesNamespaceTest, TheBootUnitPutsUpTheBlockedTableTheServiceKept) {
  const testing::TempDir state("veraro-boot-state");
  protection_.keepBootTable(state / "protection.nft");
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Blocked));
  const std::string blocked = tableNow();
  ASSERT_TRUE(protection_.protect(plan_, ProtectionForm::Tunnel));
  EXPECT_EQ(std::filesystem::status(state / "protection.nft").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto reboot = [] { ASSERT_TRUE(runNftables("flush ruleset")); };
  reboot();
  EXPECT_EQ(runBootUnit(state.path()), std::nullopt) << "no journal pending";
  EXPECT_EQ(runNftables("list ruleset"), "");

  state.write("network.json", "{}");
  EXPECT_EQ(runBootUnit(state.path()), 0);
  EXPECT_EQ(tableNow(), blocked);
  EXPECT_EQ(sendDatagram(kGateway, 53), EPERM);

  // The release takes the boot table away with the table.
  ASSERT_TRUE(protection_.release(plan_));
  EXPECT_FALSE(std::filesystem::exists(state / "protection.nft"));
  reboot();
  EXPECT_EQ(runBootUnit(state.path()), std::nullopt);
  EXPECT_EQ(runNftables("list ruleset"), "");
}

}  // namespace
}  // namespace veraro
