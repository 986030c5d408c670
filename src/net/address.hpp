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
  // A literal IPv4 (parseIPv4) or IPv6 (parseIPv6) address, without
  // brackets. The same rules on every system.
  static std::optional<IPAddress> parse(std::string_view text);

  // The canonical text ("10.0.0.1", "fd00::2").
  [[nodiscard]] std::string text() const;
  [[nodiscard]] bool isV4() const { return family == Family::V4; }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;
  // Address order: every IPv4 address before every IPv6 one, then by value.
  friend auto operator<=>(const IPAddress&, const IPAddress&) = default;
};

// Strict dotted-quad IPv4: four decimal parts of 1-3 digits, no leading zero,
// each at most 255.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);
// IPv6 in text form (RFC 4291 2.2), with "::" and an IPv4 tail; no zone.
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

// Address classes.
// ::ffff:a.b.c.d, an IPv4 address written as IPv6; refused wherever the
// tunnel takes an address, never converted.
bool isV4Mapped(const IPAddress& ip);
// 127.0.0.0/8, ::1.
bool isLoopback(const IPAddress& ip);
// Neither unspecified, loopback, multicast, link-local unicast (169.254/16,
// fe80::/10) nor 255.255.255.255; private ranges count.
bool isGlobalUnicast(const IPAddress& ip);

// An address and a prefix length: "10.1.2.0/24", "fd00::/8".
struct IPPrefix {
  IPAddress address;
  std::uint8_t bits = 0;

  // An address literal, "/" and a decimal length without sign or leading
  // zero, at most 32 (IPv4) or 128 (IPv6). Bits after the length may be set
  // (see canonical()).
  static std::optional<IPPrefix> parse(std::string_view text);

  // No bit is set after the prefix length (10.1.2.0/24, not 10.1.2.3/24).
  [[nodiscard]] bool canonical() const;
  // `ip` is of the prefix's family and agrees with it in the first `bits` bits.
  [[nodiscard]] bool contains(const IPAddress& ip) const;
  // "10.1.2.0/24".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
  // By address, then the shorter prefix first.
  friend auto operator<=>(const IPPrefix&, const IPPrefix&) = default;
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
