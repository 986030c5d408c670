/*
 * Parses IPv4 and IPv6 literals and prefixes by fixed textual rules, classifies addresses, and
 * splits and joins "host:port" text. IPAddress::parse tries the strict dotted quad first and then
 * parseIPv6, which itself calls parseIPv4 for an embedded IPv4 tail. An IPv4 address fills the
 * first four of the sixteen bytes, and the prefix and class checks use addressBytes to size their
 * work by family. splitHostPort and joinHostPort undo each other, bracketing IPv6 hosts.
 */
#include "net/address.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include "base/ascii.hpp"

namespace veraro::net {
namespace {

// The number of leading bytes in `bytes` that belong to the address: 4 for IPv4, 16 for IPv6.
std::size_t addressBytes(const IPAddress& ip) {
  return ip.isV4() ? 4 : 16;
}

bool allZero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t byte) { return byte == 0; });
}

// The first `bits` bits of `a` and `b` agree.
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                std::size_t bits) {
  // Compares whole bytes first, then the top `rest` bits of the next byte: for bits = 10 the first
  // byte must match, and the second must match under the mask 0xC0. When bits is a multiple of 8
  // the partial byte is never read, so 128 does not index past the end.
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

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) {
        return std::nullopt;
      }
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Up to four digits are read so that a part such as "1234" is seen and refused by digits > 3,
    // and value stays at most 9999. "01" is refused for its leading zero, while "0" is accepted.
    while (digits < text.size() && digits < 4 && isAsciiDigit(text[digits])) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::size_t filled = 0;          // bytes written so far
  std::optional<std::size_t> gap;  // byte index where "::" stands
  std::size_t i = 0;
  // A leading "::" puts the gap at byte 0 before any group is read.
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
  }
  while (i < text.size() && filled < out.size()) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 4 && hexDigitValue(text[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexDigitValue(text[i]));
      ++i;
    }
    // A group stops at four hex digits; if another hex digit follows, the group was longer and the
    // text is refused.
    if (i == start || (i < text.size() && hexDigitValue(text[i]) >= 0)) {
      return std::nullopt;  // an empty group or one of more than four digits
    }
    if (i < text.size() && text[i] == '.') {
      // An IPv4 tail fills the last four bytes and ends the text.
      auto v4 = parseIPv4(text.substr(start));
      // The tail is parsed from the group's start, so its first part, already scanned as hex, is
      // read again as decimal. It must fit in the bytes left: after six groups it takes bytes 12
      // to 15.
      if (!v4 || filled + 4 > out.size()) {
        return std::nullopt;
      }
      std::ranges::copy(*v4, out.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += 4;
      i = text.size();
      break;
    }
    out[filled] = static_cast<std::uint8_t>(value >> 8);
    out[filled + 1] = static_cast<std::uint8_t>(value & 0xff);
    filled += 2;
    if (i == text.size()) {
      break;
    }
    if (text[i] != ':') {
      return std::nullopt;
    }
    ++i;
    // A second colon marks the gap at the current byte count, which is 2 in "fe80::1".
    if (i < text.size() && text[i] == ':') {
      if (gap) {
        return std::nullopt;  // at most one "::"
      }
      gap = filled;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  if (filled < out.size()) {
    if (!gap) {
      return std::nullopt;
    }
    // The bytes after the gap move to the end and the gap fills with zeros. "fe80::1" reads fe 80
    // 00 01, then 00 01 moves to bytes 14 and 15, and bytes 2 to 13 become zero.
    std::size_t zeros = out.size() - filled;
    std::copy_backward(out.begin() + static_cast<std::ptrdiff_t>(*gap),
                       out.begin() + static_cast<std::ptrdiff_t>(filled), out.end());
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(*gap), zeros, std::uint8_t{0});
  } else if (gap) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
  IPAddress address;
  // The dotted quad is tried first and keeps the default V4 family; anything it refuses is tried
  // as IPv6.
  if (const auto v4 = parseIPv4(text)) {
    std::ranges::copy(*v4, address.bytes.begin());
    return address;
  }
  if (const auto v6 = parseIPv6(text)) {
    address.family = Family::V6;
    address.bytes = *v6;
    return address;
  }
  return std::nullopt;
}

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
  // An IPv4 address is never mapped. For IPv6 only bytes 0 to 9 being zero and bytes 10 and 11
  // being 0xFF matter, whatever the last four bytes hold.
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
  // The length must be 1 to 3 digits without a leading zero, so "/08" and "/0032" fail while "/0"
  // passes. from_chars takes no sign, and the upper limit is 32 or 128 by family.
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
  // The family must match, so a v4-mapped IPv6 address is never inside an IPv4 prefix.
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
  // A bracketed host must be followed at once by ":port": "[::1]:443" gives host "::1", while
  // "[::1]" and "[::1]x1" fail.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Without brackets the last colon splits the text, and a host holding another colon is
    // refused, so a bare "::1:443" is not taken apart.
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
  // Five digits at most keep from_chars within unsigned. 65536 to 99999 fail the range check, and
  // a sign or trailing text fails too.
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
  // Any colon brackets the host, so "::1" with port 443 gives "[::1]:443", which splitHostPort
  // splits back.
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(std::to_string(port));
}

}  // namespace veraro::net
