#include "gateway/ip_stream.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ip/packets.hpp"

namespace veraro::testbed {
namespace {

constexpr std::chrono::seconds kWriteBound{5};

class Reflection final : public IPStreamSession {
 public:
  explicit Reflection(IPPacketSender& sender) : sender_(sender) {}
  void onPacket(std::span<const std::uint8_t> packet) override { (void)sender_.sendPacket(packet); }

 private:
  IPPacketSender& sender_;
};

// Writes frames one at a time; the first failed write closes the stream so
// that the reader leaves too.
class FrameWriter final : public IPPacketSender {
 public:
  FrameWriter(net::Stream& stream, Context ctx) : stream_(stream), ctx_(std::move(ctx)) {}

  Status sendPacket(std::span<const std::uint8_t> packet) override {
    if (packet.empty() || packet.size() > 0xFFFF) {
      return fail(Error::plain("IP stream: a packet of " + std::to_string(packet.size()) +
                               " bytes cannot be framed"));
    }
    return writeFrame(packet);
  }

  Status writeFrame(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame;
    frame.reserve(2 + packet.size());
    frame.push_back(static_cast<std::uint8_t>(packet.size() >> 8U));
    frame.push_back(static_cast<std::uint8_t>(packet.size() & 0xFFU));
    frame.insert(frame.end(), packet.begin(), packet.end());
    std::lock_guard lock(mu_);
    if (closed_) {
      return fail(Error::plain("IP stream: closed"));
    }
    stream_.setWriteDeadline(net::Clock::now() + kWriteBound);
    Status written = stream_.write(ctx_, frame);
    if (!written) {
      closed_ = true;
      stream_.close();
    }
    return written;
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  net::Stream& stream_;
  const Context ctx_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<IPStreamSession>> PacketReflector::openStream(const IPStreamInfo&,
                                                                     IPPacketSender& sender) {
  return std::make_unique<Reflection>(sender);
}

void serveIPStream(net::Stream& stream, const Context& ctx, IPPacketHandler& handler,
                   const IPStreamInfo& info, const IPStreamSettings& settings) {
  const Context local = Context::withCancel(ctx);
  FrameWriter writer(stream, local);
  auto session = handler.openStream(info, writer);
  if (!session) {
    stream.close();
    return;
  }
  std::jthread keepalive([&] {
    while (!local.waitFor(settings.keepalive_every)) {
      if (!writer.writeFrame({})) {
        return;
      }
    }
  });

  std::vector<std::uint8_t> packet;
  for (;;) {
    stream.setReadDeadline(net::Clock::now() + settings.idle_limit);
    std::array<std::uint8_t, 2> length{};
    if (!net::readFull(stream, local, length)) {
      break;
    }
    const std::size_t size = (std::size_t{length[0]} << 8U) | length[1];
    if (size == 0) {
      continue;  // keepalive
    }
    if (size < kMinFramedPacket || size > info.mtu) {
      break;
    }
    packet.resize(size);
    if (!net::readFull(stream, local, packet)) {
      break;
    }
    if (!settings.keepalive_only) {
      (*session)->onPacket(packet);
    }
  }

  writer.close();
  local.cancel();
  keepalive.join();
  session->reset();
  stream.close();
}

std::string framedUdpPacket(const net::IPAddress& source, const net::IPAddress& destination,
                            std::string_view payload) {
  IPv4Bytes from{};
  IPv4Bytes to{};
  std::copy_n(source.bytes.begin(), 4, from.begin());
  std::copy_n(destination.bytes.begin(), 4, to.begin());
  PacketBytes packet = ipv4UdpPacket(28 + payload.size(), from, to);
  // A payload beyond the largest packet is cut, never written past it.
  payload = payload.substr(0, packet.size() - 28);
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  std::string framed{static_cast<char>(packet.size() >> 8U),
                     static_cast<char>(packet.size() & 0xFFU)};
  framed.append(packet.begin(), packet.end());
  return framed;
}

}  // namespace veraro::testbed
