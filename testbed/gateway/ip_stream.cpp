/*
 * Serves one upgraded IP stream: a read loop cuts length-prefixed frames out of a receive buffer
 * and hands the packets of each read to the handler's session as one batch, while a keepalive
 * thread writes empty frames on a timer. Both directions write through one FrameWriter, whose
 * mutex keeps keepalives and the session's replies from interleaving, and whose closed flag makes
 * every send fail once a write has failed or the loop has ended. Shutdown runs in a fixed order:
 * close the writer, cancel the local context, join the keepalive thread, destroy the session,
 * close the stream.
 */
#include "gateway/ip_stream.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "ip/packets.hpp"

namespace veraro::testbed {
namespace {

// Each write must finish within this bound; a client that stops reading fails the write, and that
// failure closes the stream.
constexpr std::chrono::seconds kWriteBound{5};
// Room for the largest frame and then some.
constexpr std::size_t kReceiveBuffer = 128 * 1024;

class Reflection final : public IPStreamSession {
 public:
  explicit Reflection(IPPacketSender& sender) : sender_(sender) {}
  // The send result is dropped: once the stream has closed, the echo is simply lost.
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
    // The length field holds two bytes, so a packet is 1..65535 bytes; an empty one would be read
    // back as a keepalive.
    if (packet.empty() || packet.size() > 0xFFFF) {
      return fail(Error::plain("IP stream: a packet of " + std::to_string(packet.size()) +
                               " bytes cannot be framed"));
    }
    return writeFrame(packet);
  }

  // One write for the lot: a burst read from the interface leaves in as few
  // TLS records and system calls as its size allows.
  Status sendPackets(std::span<const std::span<const std::uint8_t>> packets) override {
    std::vector<std::uint8_t> frames;
    for (const auto packet : packets) {
      // One unframeable packet fails the whole batch before any of it is written.
      if (packet.empty() || packet.size() > 0xFFFF) {
        return fail(Error::plain("IP stream: a packet of " + std::to_string(packet.size()) +
                                 " bytes cannot be framed"));
      }
      appendFrame(frames, packet);
    }
    return writeFrames(frames);
  }

  // Unlike sendPacket, this takes an empty packet, which the keepalive thread uses to write the
  // empty keepalive frame.
  Status writeFrame(std::span<const std::uint8_t> packet) {
    std::vector<std::uint8_t> frame;
    appendFrame(frame, packet);
    return writeFrames(frame);
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  // Big-endian length, then the bytes: a 1500-byte packet is framed as 0x05 0xDC followed by the
  // packet.
  static void appendFrame(std::vector<std::uint8_t>& frames, std::span<const std::uint8_t> packet) {
    frames.push_back(static_cast<std::uint8_t>(packet.size() >> 8U));
    frames.push_back(static_cast<std::uint8_t>(packet.size() & 0xFFU));
    frames.insert(frames.end(), packet.begin(), packet.end());
  }

  Status writeFrames(std::span<const std::uint8_t> frame) {
    std::lock_guard lock(mu_);
    if (closed_) {
      return fail(Error::plain("IP stream: closed"));
    }
    // The deadline is set under the lock, so each write gets its own full bound.
    stream_.setWriteDeadline(net::Clock::now() + kWriteBound);
    Status written = stream_.write(ctx_, frame);
    if (!written) {
      // Closing the stream also ends the serving loop's blocking read, so both directions stop
      // after the first failed write.
      closed_ = true;
      stream_.close();
    }
    return written;
  }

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
  // A child context: cancelling it stops the keepalive thread and the read without cancelling the
  // caller's `ctx`.
  const Context local = Context::withCancel(ctx);
  FrameWriter writer(stream, local);
  auto session = handler.openStream(info, writer);
  // On a handler failure the stream closes before any keepalive thread starts.
  if (!session) {
    stream.close();
    return;
  }
  std::jthread keepalive([&] {
    // Sends a keepalive each time the wait runs out; the thread leaves once `local` ends the wait
    // or a write fails.
    while (!local.waitFor(settings.keepalive_every)) {
      if (!writer.writeFrame({})) {
        return;
      }
    }
  });

  // Frames are taken from what each read brings, so that the packets of
  // one TLS record reach the session together.
  std::vector<std::uint8_t> received(kReceiveBuffer);
  std::vector<std::span<const std::uint8_t>> batch;
  std::size_t start = 0;
  std::size_t end = 0;
  for (bool open = true; open;) {
    batch.clear();
    // Consumes whole frames between start and end; a partial header or body stays in the buffer
    // for the next read.
    while (end - start >= 2) {
      const std::size_t size = (std::size_t{received[start]} << 8U) | received[start + 1];
      // Zero is a keepalive; any other size must lie in kMinFramedPacket..mtu. With mtu 1400, a
      // header 0x05 0xDC (1500) ends the stream, yet packets parsed earlier in the same read are
      // still delivered below.
      if (size != 0 && (size < kMinFramedPacket || size > info.mtu)) {
        open = false;
        break;
      }
      if (end - start < 2 + size) {
        break;
      }
      if (size != 0) {  // else a keepalive
        batch.emplace_back(received.data() + start + 2, size);
      }
      start += 2 + size;
    }
    // With keepalive_only the frames are still parsed and checked, but their packets are dropped.
    if (!batch.empty() && !settings.keepalive_only) {
      (*session)->onPackets(batch);
    }
    if (!open) {
      break;
    }
    // Moves the unparsed tail to the front. A frame is at most 2 + 65535 bytes, so the 128 KiB
    // buffer always leaves room to read more.
    std::copy(received.begin() + static_cast<std::ptrdiff_t>(start),
              received.begin() + static_cast<std::ptrdiff_t>(end), received.begin());
    end -= start;
    start = 0;
    // Renewed before every read, so the idle limit counts from the last bytes received, keepalives
    // included.
    stream.setReadDeadline(net::Clock::now() + settings.idle_limit);
    const auto got = stream.read(local, std::span(received).subspan(end));
    // A failed read, an expired deadline or end of stream (0 bytes) ends the loop.
    open = got && *got != 0;
    end += got ? *got : 0;
  }

  // The writer closes first so that no send can reach the stream while it is being torn down.
  writer.close();
  local.cancel();
  keepalive.join();
  // The session goes before `writer` leaves scope, keeping the promise that the sender outlives
  // the session.
  session->reset();
  stream.close();
}

std::string framedUdpPacket(const net::IPAddress& source, const net::IPAddress& destination,
                            std::string_view payload) {
  IPv4Bytes from{};
  IPv4Bytes to{};
  std::copy_n(source.bytes.begin(), 4, from.begin());
  std::copy_n(destination.bytes.begin(), 4, to.begin());
  // 28 bytes are the 20-byte IPv4 header plus the 8-byte UDP header.
  PacketBytes packet = ipv4UdpPacket(28 + payload.size(), from, to);
  // A payload beyond the largest packet is cut, never written past it.
  payload = payload.substr(0, packet.size() - 28);
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  // The frame header is taken from the packet actually built, so it matches even when the payload
  // was cut.
  std::string framed{static_cast<char>(packet.size() >> 8U),
                     static_cast<char>(packet.size() & 0xFFU)};
  framed.append(packet.begin(), packet.end());
  return framed;
}

}  // namespace veraro::testbed
