#include "net/address.hpp"

#include <algorithm>
#include <charconv>
#include <span>

namespace veraro::net {
namespace {

std::size_t addressBytes(const IPAddress& ip) {
  return ip.isV4() ? 4 : 16;
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0; });
}

// The first `bits` bits of `a` and `b` agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                std::size_t bits) {
  const std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) {
    return false;
  }
  const std::size_t rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xFFU << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

IPAddress IPAddress::v4(std::array<std::uint8_t, 4> octets) {
  IPAddress address;
  address.family = Family::V4;
  for (std::size_t i = 0; i < octets.size(); ++i) {
    address.bytes[i] = octets[i];
  }
  return address;
}

bool isV4Mapped(const IPAddress& ip) {
  const auto& b = ip.bytes;
  return !ip.isV4() && allZero(std::span(b).first(10)) && b[10] == 0xFF && b[11] == 0xFF;
}

bool isLoopback(const IPAddress& ip) {
  const auto& b = ip.bytes;
  if (ip.isV4()) {
    return b[0] == 127;
  }
  return allZero(std::span(b).first(15)) && b[15] == 1;
}

bool isGlobalUnicast(const IPAddress& ip) {
  const auto& b = ip.bytes;
  const std::span<const std::uint8_t> used = std::span(b).first(addressBytes(ip));
  if (allZero(used) || isLoopback(ip)) {
    return false;
  }
  if (ip.isV4()) {
    const bool broadcast = std::ranges::all_of(used, [](std::uint8_t v) { return v == 255; });
    const bool multicast = (b[0] & 0xF0U) == 0xE0U;
    const bool linkLocal = b[0] == 169 && b[1] == 254;
    return !broadcast && !multicast && !linkLocal;
  }
  const bool multicast = b[0] == 0xFF;
  const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0U) == 0x80U;
  return !multicast && !linkLocal;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = IPAddress::parse(text.substr(0, slash));
  const std::string_view length = text.substr(slash + 1);
  if (!address || length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  unsigned bits = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bits);
  if (error != std::errc() || end != length.data() + length.size() ||
      bits > addressBytes(*address) * 8) {
    return std::nullopt;
  }
  return IPPrefix{*address, static_cast<std::uint8_t>(bits)};
}

bool IPPrefix::canonical() const {
  IPAddress masked = address;
  for (std::size_t bit = bits; bit < addressBytes(address) * 8; ++bit) {
    masked.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80U >> (bit % 8)));
  }
  return masked == address;
}

bool IPPrefix::contains(const IPAddress& ip) const {
  return ip.family == address.family && samePrefix(ip.bytes, address.bytes, bits);
}

std::string IPPrefix::text() const {
  return address.text() + "/" + std::to_string(bits);
}

std::string SocketAddress::text() const {
  return joinHostPort(ip.text(), port);
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (host.empty() || port.empty() || port.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace veraro::net
