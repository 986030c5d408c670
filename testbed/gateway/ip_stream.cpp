#include "gateway/ip_stream.hpp"

#include <array>
#include <mutex>
#include <thread>
#include <vector>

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
  const std::size_t total = 28 + payload.size();
  // IPv4 and UDP headers; the payload follows them in the frame.
  std::array<std::uint8_t, 28> header{};
  header[0] = 0x45;
  header[2] = static_cast<std::uint8_t>(total >> 8U);
  header[3] = static_cast<std::uint8_t>(total & 0xFFU);
  header[8] = 64;  // TTL
  header[9] = 17;  // UDP
  std::copy_n(source.bytes.begin(), 4, header.begin() + 12);
  std::copy_n(destination.bytes.begin(), 4, header.begin() + 16);
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < 20; at += 2) {
    sum += (std::uint32_t{header[at]} << 8U) | header[at + 1];
  }
  while (sum > 0xFFFFU) {
    sum = (sum & 0xFFFFU) + (sum >> 16U);
  }
  header[10] = static_cast<std::uint8_t>((~sum >> 8U) & 0xFFU);
  header[11] = static_cast<std::uint8_t>(~sum & 0xFFU);
  // UDP header: ports 9 (discard) both ways, length, no checksum.
  header[21] = 9;
  header[23] = 9;
  const std::size_t udp = 8 + payload.size();
  header[24] = static_cast<std::uint8_t>(udp >> 8U);
  header[25] = static_cast<std::uint8_t>(udp & 0xFFU);

  std::string framed{static_cast<char>(total >> 8U), static_cast<char>(total & 0xFFU)};
  framed.append(header.begin(), header.end());
  framed.append(payload);
  return framed;
}

}  // namespace veraro::testbed
