#pragma once

// IP addresses, socket addresses and "host:port" texts.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veraro::net {

struct IPAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IPAddress v4(std::array<std::uint8_t, 4> octets);
  // A literal IPv4 (dotted quad) or IPv6 address, without brackets. IPv6
  // zones ("%eth0") are refused.
  static std::optional<IPAddress> parse(std::string_view text);

  // The canonical text ("10.0.0.1", "fd00::2").
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool isV4() const { return family == Family::V4; }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

struct SocketAddress {
  IPAddress ip;
  std::uint16_t port = 0;

  // "10.0.0.1:443" or "[fd00::2]:443".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct HostPort {
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port". The port must be decimal, 0 to 65535;
// the host must not be empty and, unless bracketed, must hold no colon.
std::optional<HostPort> splitHostPort(std::string_view text);
// The inverse: brackets a host that holds a colon.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace veraro::net
