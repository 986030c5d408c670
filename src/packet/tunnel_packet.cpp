/*
 * Carries IP packets over a stream in frames of a two-byte big-endian length followed by the
 * packet, where length 0 is a keepalive, and vets each packet in both directions with
 * inspectIPPacket. IPTunnel serializes writers on writeMu_, which also guards the reused frame_
 * buffer, and readers on readMu_; the keepalive thread from startKeepalive sends empty frames
 * through the same write path. Close runs once: it cancels done_ to end the keepalive loop, closes
 * the stream and joins the thread unless called on it. A failed read or write closes the tunnel.
 */
#include "packet/tunnel_packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace veraro {
namespace {

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8U) | bytes[at + 1]);
}

// Refusals are rare: their text is built away from the checks, which every
// packet passes twice.
[[gnu::cold, gnu::noinline]] std::unexpected<Error> refused(std::string_view detail) {
  return fail(Code::Denied, "IP packet refused: " + std::string(detail));
}

[[gnu::cold, gnu::noinline]] std::unexpected<Error> refused(std::string_view detail,
                                                            std::size_t value) {
  return fail(Code::Denied,
              "IP packet refused: " + std::string(detail) + " " + std::to_string(value));
}

// The packet's ends, written straight into the result.
Result<IPPacketEnds> endsAt(std::span<const std::uint8_t> packet, std::size_t source,
                            std::size_t destination, bool v4) {
  // The bool picks the family: true for IPv4's 4-byte addresses, false for IPv6's 16.
  const auto family = v4 ? net::IPAddress::Family::V4 : net::IPAddress::Family::V6;
  const std::size_t length = v4 ? 4 : 16;
  Result<IPPacketEnds> ends(std::in_place);
  ends->source.family = family;
  ends->destination.family = family;
  std::memcpy(ends->source.bytes.data(), packet.data() + source, length);
  std::memcpy(ends->destination.bytes.data(), packet.data() + destination, length);
  return ends;
}

// The ones' complement sum of the header's 16-bit words, carries folded back
// in, must be 0xFFFF. The header is a whole number of 32-bit words, so they
// are added as such, in the machine's byte order: the folded sum is then the
// big-endian one with its bytes swapped, and 0xFFFF reads the same both ways.
bool headerChecksumValid(std::span<const std::uint8_t> header) {
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at + 4 <= header.size(); at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, header.data() + at, sizeof word);
    sum += word;
  }
  while ((sum >> 16U) != 0) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  return sum == 0xFFFFU;
}

// ::ffff:0:0/96
bool v4MappedAt(std::span<const std::uint8_t> packet, std::size_t at) {
  static constexpr std::array<std::uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(packet.data() + at, kPrefix.data(), kPrefix.size()) == 0;
}

bool zeroAt(std::span<const std::uint8_t> packet, std::size_t at, std::size_t length) {
  return std::all_of(packet.begin() + static_cast<std::ptrdiff_t>(at),
                     packet.begin() + static_cast<std::ptrdiff_t>(at + length),
                     [](std::uint8_t byte) { return byte == 0; });
}

}  // namespace

Result<IPPacketEnds> inspectIPPacket(std::span<const std::uint8_t> packet, std::size_t mtu) {
  if (packet.size() < kMinIPPacket || packet.size() > mtu) {
    return refused("length", packet.size());
  }
  const unsigned version = packet[0] >> 4U;
  if (version == 4) {
    const std::size_t headerLength = (packet[0] & 0x0FU) * std::size_t{4};
    if (headerLength < kMinIPPacket || headerLength > packet.size()) {
      return refused("IPv4 header length");
    }
    if (be16(packet, 2) != packet.size()) {
      return refused("IPv4 total length");
    }
    // Lets only don't-fragment through among the flag and offset bits, so fragments never cross
    // the tunnel.
    if ((be16(packet, 6) & 0xBFFFU) != 0) {
      return refused("IPv4 fragment or reserved flag");
    }
    if (packet[8] == 0) {
      return refused("IPv4 TTL 0");
    }
    const std::uint8_t protocol = packet[9];
    if (protocol != 1 && protocol != 6 && protocol != 17) {
      return refused("IPv4 protocol", protocol);
    }
    if (!headerChecksumValid(packet.first(headerLength))) {
      return refused("IPv4 header checksum");
    }
    return endsAt(packet, 12, 16, true);
  }
  if (version == 6) {
    if (packet.size() < 40 || packet.size() != 40 + std::size_t{be16(packet, 4)}) {
      return refused("IPv6 payload length");
    }
    if (packet[7] == 0) {
      return refused("IPv6 hop limit 0");
    }
    const std::uint8_t next = packet[6];
    if (next != 6 && next != 17 && next != 58) {
      return refused("IPv6 next header", next);
    }
    if (v4MappedAt(packet, 8) || v4MappedAt(packet, 24)) {
      return refused("IPv4-mapped IPv6 address");
    }
    return endsAt(packet, 8, 24, false);
  }
  return refused("IP version", version);
}

bool localAdapterControlPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinIPPacket) {
    return false;
  }
  const unsigned version = packet[0] >> 4U;
  if (version == 4) {
    if (be16(packet, 2) != packet.size()) {
      return false;
    }
    const auto linkLocal = [&](std::size_t at) {
      return packet[at] == 169 && packet[at + 1] == 254;
    };
    const bool unspecifiedSource = zeroAt(packet, 12, 4);
    const bool multicast = (packet[16] & 0xF0U) == 0xE0U;
    const bool broadcast =
        packet[16] == 255 && packet[17] == 255 && packet[18] == 255 && packet[19] == 255;
    return unspecifiedSource || linkLocal(12) || linkLocal(16) || multicast || broadcast;
  }
  if (version == 6) {
    if (packet.size() < 40 || packet.size() != 40 + std::size_t{be16(packet, 4)}) {
      return false;
    }
    const auto linkLocal = [&](std::size_t at) {
      return packet[at] == 0xFE && (packet[at + 1] & 0xC0U) == 0x80U;
    };
    const bool unspecifiedSource = zeroAt(packet, 8, 16);
    const bool multicast = packet[24] == 0xFF;
    return unspecifiedSource || linkLocal(8) || linkLocal(24) || multicast;
  }
  return false;
}

IPTunnel::IPTunnel(std::unique_ptr<net::Stream> conn, std::size_t mtu)
    : conn_(std::move(conn)), mtu_(mtu) {}

// Close cancels done_, which ends the keepalive loop's wait so the join below returns; the join is
// skipped on the keepalive thread itself, which cannot join itself.
IPTunnel::~IPTunnel() {
  (void)Close();
  std::scoped_lock lock(keepaliveMu_);
  if (keepalive_.joinable() && keepalive_.get_id() != std::this_thread::get_id()) {
    keepalive_.join();
  }
}

// Starts at most one thread, and none once closed_ is set; checking under keepaliveMu_, which
// Close also takes to join, means a started thread is one Close will find.
void IPTunnel::startKeepalive(const Context& ctx) {
  std::scoped_lock lock(keepaliveMu_);
  if (closed_.load() || keepalive_.joinable()) {
    return;
  }
  keepalive_ = std::jthread([this, ctx] { keepaliveLoop(ctx); });
}

// wake is a child of the opener's context and is also cancelled through the registration when
// done_ is cancelled, so either Close or the opener's end cuts waitFor short.
void IPTunnel::keepaliveLoop(Context ctx) {
  const Context wake = Context::withCancel(ctx);
  const Context::Registration onClose = done_.onCancel([wake] { wake.cancel(); });
  static constexpr std::array<std::uint8_t, 0> kNoPayload{};
  while (true) {
    if (wake.waitFor(kTunnelKeepaliveEvery)) {
      // Either the tunnel closed (nothing to do) or the opener's context
      // ended, which ends the tunnel too.
      (void)Close();
      return;
    }
    // Sends an empty frame, length 0, the frame ReadPacket treats as a keepalive and skips.
    if (!write(kNoPayload)) {
      (void)Close();
      return;
    }
  }
}

Status IPTunnel::write(std::span<const std::uint8_t> payload) {
  std::scoped_lock lock(writeMu_);
  // The frame is built in one buffer (so it goes out in one write), kept
  // across writes so that no packet costs an allocation.
  frame_.resize(2 + payload.size());
  // Length goes first, high byte then low: a 1500-byte packet gives 0x05 0xDC; the field holds at
  // most 65535, so payloads must not exceed that.
  frame_[0] = static_cast<std::uint8_t>(payload.size() >> 8U);
  frame_[1] = static_cast<std::uint8_t>(payload.size() & 0xFFU);
  std::ranges::copy(payload, frame_.begin() + 2);
  // A fresh deadline for each frame makes a stalled peer fail the write rather than hold writeMu_
  // with no bound.
  conn_->setWriteDeadline(net::Clock::now() + kTunnelWriteBound);
  return conn_->write(Context::background(), std::span<const std::uint8_t>(frame_));
}

// A refused packet returns Denied and leaves the tunnel open; only a failed write closes it.
Status IPTunnel::WritePacket(std::span<const std::uint8_t> packet) {
  if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
    return fail(checked.error());
  }
  if (auto written = write(packet); !written) {
    (void)Close();
    return written;
  }
  return {};
}

Result<std::vector<std::uint8_t>> IPTunnel::ReadPacket() {
  std::scoped_lock lock(readMu_);
  const auto failed = [this](Error error) -> Result<std::vector<std::uint8_t>> {
    (void)Close();
    return fail(std::move(error));
  };
  const Context ctx = Context::background();
  while (true) {
    // Renewed before each frame, so a peer that sends nothing, keepalives included, for
    // kTunnelReadIdle fails the read and closes the tunnel.
    conn_->setReadDeadline(net::Clock::now() + kTunnelReadIdle);
    std::array<std::uint8_t, 2> header{};
    if (auto got = net::readFull(*conn_, ctx, header); !got) {
      return failed(got.error());
    }
    const std::size_t length = std::size_t{be16(header, 0)};
    if (length == 0) {
      continue;  // keepalive
    }
    // Bounds the length before allocating: 0 was taken as keepalive, below 20 cannot hold an IP
    // header, above mtu_ would be refused anyway.
    if (length < kMinIPPacket || length > mtu_) {
      return failed(Error(Code::Denied, "IP frame length " + std::to_string(length)));
    }
    std::vector<std::uint8_t> packet(length);
    if (auto got = net::readFull(*conn_, ctx, packet); !got) {
      return failed(got.error());
    }
    // The frame length only fixed how much was read; the packet's own header must still pass,
    // including its length fields.
    if (auto checked = inspectIPPacket(packet, mtu_); !checked) {
      return failed(checked.error());
    }
    return packet;
  }
}

Status IPTunnel::Close() {
  // Only the first call does the work; later ones, from any thread, return success at once.
  if (closed_.exchange(true)) {
    return {};
  }
  done_.cancel();
  conn_->close();
  std::scoped_lock lock(keepaliveMu_);
  if (keepalive_.joinable() && keepalive_.get_id() != std::this_thread::get_id()) {
    keepalive_.join();
  }
  return {};
}

}  // namespace veraro
