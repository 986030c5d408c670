// Throughput of the IP tunnel stream beside a raw TLS 1.3 connection of the
// same network layer. Both push 1,400-byte IP packets, each framed with its
// 2-byte length and written in one 1,402-byte write, through one connection
// on loopback to the testbed gateway's packet reflector; a reader thread
// takes the reflections back while a writer thread keeps sending
// (pipelined). The tunnel goes through the gateway (sign-in, upgrade); the
// raw connection goes to a bare TLS listener whose connections the same
// reflector serves. The two sides thus differ only in what the tunnel itself
// adds once open: the packet checks, the stream wrappers, the deadlines and
// the per-packet buffers.
//
// Usage: bench_tunnel_stream [--seconds N] [--rounds N] [--quick] [--only raw|tunnel]
// The last line is "ratio=<tunnel Gbit/s / raw Gbit/s>".

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/ip_stream.hpp"
#include "gateway/tunnel_stream.hpp"
#include "ip/packets.hpp"
#include "net/stream.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"
#include "signing/certificates.hpp"
#include "tunnel_bench.hpp"

namespace veraro::bench {
namespace {

using Bytes = testbed::PacketBytes;

constexpr std::size_t kFrameHeader = 2;
// Packets differ in their identification field, so a reader that lost its
// place in the stream of frames notices.
constexpr std::size_t kDistinctPackets = 8;

enum class Sides { Both, Raw, Tunnel };

struct Options {
  Timing timing;
  Sides sides = Sides::Both;
};

constexpr std::string_view kUsage =
    "usage: bench_tunnel_stream [--seconds N] [--rounds N] [--quick] [--only raw|tunnel]\n"
    "  --seconds N  measure each side for N seconds per round (default 2)\n"
    "  --rounds N   measure the sides in turn N times and keep the best of each\n"
    "               (default 3; other work on the machine only ever slows a round)\n"
    "  --quick      a short smoke run: one round of 0.3 seconds\n"
    "  --only SIDE  measure one side alone (for profiling; no ratio)\n";

std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      const std::string_view side = argv[++i];
      if (side != "raw" && side != "tunnel") {
        return std::nullopt;
      }
      options.sides = side == "raw" ? Sides::Raw : Sides::Tunnel;
    } else if (!parseTiming(argc, argv, i, options.timing)) {
      return std::nullopt;
    }
  }
  return options;
}

std::vector<Bytes> distinctPackets() {
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < kDistinctPackets; ++i) {
    packets.push_back(testbed::ipv4UdpPacket(kPacketSize, {10, 0, 0, 1}, {10, 0, 0, 2},
                                             static_cast<std::uint16_t>(i + 1)));
  }
  return packets;
}

// ---- The peers -------------------------------------------------------------

// A bare TLS listener on loopback whose connections, one after another, the
// gateway's IP stream code serves with the packet reflector, as it serves
// upgraded streams.
class RawPeer {
 public:
  // `certificate`: for 127.0.0.1, with its key.
  static Result<std::unique_ptr<RawPeer>> start(const testbed::Certificate& certificate) {
    net::TLSServerSettings settings;
    settings.certificate_pem = certificate.pem;
    settings.key_pem = certificate.key_pem;
    auto config = net::TLSServerConfig::create(std::move(settings));
    if (!config) {
      return fail(config.error());
    }
    auto listener =
        net::TcpListener::listen(net::SocketAddress{net::IPAddress::v4({127, 0, 0, 1}), 0});
    if (!listener) {
      return fail(listener.error());
    }
    return std::unique_ptr<RawPeer>(new RawPeer(std::move(*config), std::move(*listener)));
  }

  ~RawPeer() {
    stop_.cancel();
    listener_->close();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  [[nodiscard]] std::string authority() const { return listener_->localAddress().text(); }

 private:
  RawPeer(std::shared_ptr<const net::TLSServerConfig> config,
          std::unique_ptr<net::TcpListener> listener)
      : config_(std::move(config)), listener_(std::move(listener)), thread_([this] { serve(); }) {}

  void serve() {
    testbed::PacketReflector reflector;
    testbed::IPStreamInfo info;
    info.account = std::string(kAccount);
    info.mtu = kMTU;
    while (true) {
      auto accepted = listener_->accept(stop_);
      if (!accepted) {
        return;
      }
      auto session = net::tlsAccept(stop_, std::move(*accepted), *config_);
      if (!session) {
        continue;
      }
      // The same wrapper the gateway's connections hand upgrades over in.
      net::PrefixedStream stream(std::move(*session), {});
      info.client = stream.remoteAddress();
      testbed::serveIPStream(stream, stop_, reflector, info, {});
    }
  }

  std::shared_ptr<const net::TLSServerConfig> config_;
  std::unique_ptr<net::TcpListener> listener_;
  Context stop_ = Context::withCancel(Context::background());
  std::jthread thread_;  // last: started once the rest is in place
};

// ---- Measuring -------------------------------------------------------------

Status reflectionMismatch(std::size_t index) {
  return fail(Error::plain("packet " + std::to_string(index) + " came back altered"));
}

Result<Figures> measureTunnel(GatewaySession& client, const std::vector<Bytes>& packets,
                              const Options& options) {
  auto tunnel = openIP(client, Context::background(), kMTU);
  if (!tunnel) {
    return fail(Error::plain("open the IP stream").wrap(tunnel.error()));
  }
  IPTunnel& ip = **tunnel;
  Side side;
  side.writePacket = [&](std::size_t index) {
    return ip.writePacket(packets[index % kDistinctPackets]);
  };
  side.readPacket = [&](std::size_t index) -> Status {
    auto packet = ip.readPacket();
    if (!packet) {
      return fail(packet.error());
    }
    if (*packet != packets[index % kDistinctPackets]) {
      return reflectionMismatch(index);
    }
    return {};
  };
  side.close = [&] { (void)ip.close(); };
  return pump(side, options.timing);
}

Result<Figures> measureRaw(const RawPeer& peer, const net::TLSClientConfig& tls,
                           const std::vector<Bytes>& packets, const Options& options) {
  const Context ctx = Context::background();
  auto transport = net::dialTCP(ctx, peer.authority());
  if (!transport) {
    return fail(Error::plain("dial the raw peer").wrap(transport.error()));
  }
  auto conn = net::tlsConnect(ctx, std::move(*transport), tls, "127.0.0.1");
  if (!conn) {
    return fail(Error::plain("TLS with the raw peer").wrap(conn.error()));
  }
  net::Stream& stream = **conn;
  std::vector<Bytes> frames;
  for (const Bytes& packet : packets) {
    Bytes frame{static_cast<std::uint8_t>(packet.size() >> 8U),
                static_cast<std::uint8_t>(packet.size() & 0xFFU)};
    frame.insert(frame.end(), packet.begin(), packet.end());
    frames.push_back(std::move(frame));
  }
  // Read as any framed reader must: the length, then that many bytes; the
  // reflector's keepalives are skipped.
  Bytes incoming(kFrameHeader + kMaxTunnelMTU);
  Side side;
  side.writePacket = [&](std::size_t index) {
    return stream.write(ctx, std::span<const std::uint8_t>(frames[index % kDistinctPackets]));
  };
  side.readPacket = [&](std::size_t index) -> Status {
    const std::span<std::uint8_t> buffer(incoming);
    std::size_t length = 0;
    while (length == 0) {
      if (auto got = net::readFull(stream, ctx, buffer.first(kFrameHeader)); !got) {
        return got;
      }
      length = (std::size_t{incoming[0]} << 8U) | incoming[1];
    }
    if (length != kPacketSize) {
      return reflectionMismatch(index);
    }
    if (auto got = net::readFull(stream, ctx, buffer.subspan(kFrameHeader, length)); !got) {
      return got;
    }
    if (!std::ranges::equal(buffer.subspan(kFrameHeader, length),
                            packets[index % kDistinctPackets])) {
      return reflectionMismatch(index);
    }
    return {};
  };
  side.close = [&] { stream.close(); };
  return pump(side, options.timing);
}

int run(const Options& options) {
  const auto failed = [](std::string_view step, const Error& error) {
    std::fprintf(stderr, "bench_tunnel_stream: %s: %s\n", std::string(step).c_str(),
                 error.text().c_str());
    return 1;
  };
  auto gatewayCa = authority("Benchmark gateway CA");
  auto enrollmentCa = authority("Benchmark enrollment CA");
  if (!gatewayCa || !enrollmentCa) {
    return failed("make the CAs", gatewayCa ? enrollmentCa.error() : gatewayCa.error());
  }
  auto rawCertificate = testbed::issueCertificate(*gatewayCa);
  if (!rawCertificate) {
    return failed("certificate of the raw peer", rawCertificate.error());
  }
  net::TLSClientSettings trust;
  trust.roots_pem = gatewayCa->pem;
  auto tls = net::TLSClientConfig::create(std::move(trust));
  if (!tls) {
    return failed("client TLS configuration", tls.error());
  }

  testbed::GatewayOptions gatewayOptions;
  gatewayOptions.accounts = benchAccounts();
  gatewayOptions.gateway_ca = *gatewayCa;
  gatewayOptions.enrollment_ca = *enrollmentCa;
  auto gateway = testbed::GatewayServer::start(std::move(gatewayOptions));
  if (!gateway) {
    return failed("start the gateway", gateway.error());
  }
  Config config;
  config.endpoint = (*gateway)->gatewayUrl();
  config.account = std::string(kAccount);
  ClientEnvironment env;
  env.trust = AccessTrust{};
  auto client = GatewaySession::createWithTLS(*tls, config, std::move(env));
  if (!client) {
    return failed("create the gateway client", client.error());
  }
  if (auto signedIn =
          (*client)->login(Context::background(), kAccount, SecretString(std::string(kPassword)));
      !signedIn) {
    return failed("sign in", signedIn.error());
  }
  auto peer = RawPeer::start(*rawCertificate);
  if (!peer) {
    return failed("start the raw peer", peer.error());
  }

  std::printf(
      "%zu-byte IP packets in %zu-byte writes, one connection, to the testbed reflector on "
      "loopback and back; "
      "%.1f s per side and round\n",
      kPacketSize, kPacketSize + kFrameHeader, options.timing.measure.count());
  const std::vector<Bytes> packets = distinctPackets();
  Figures bestRaw{0, Seconds(1.0), {}};
  Figures bestTunnel{0, Seconds(1.0), {}};
  const bool raw = options.sides != Sides::Tunnel;
  const bool tunnel = options.sides != Sides::Raw;
  const auto measureRawSide = [&](const std::string& suffix) -> Status {
    auto figures = measureRaw(**peer, **tls, packets, options);
    if (!figures) {
      return fail(Error::plain("raw TLS pair").wrap(figures.error()));
    }
    printFigures("raw TLS 1.3 pair" + suffix, *figures);
    if (figures->packetsPerSecond() > bestRaw.packetsPerSecond()) {
      bestRaw = *figures;
    }
    return {};
  };
  const auto measureTunnelSide = [&](const std::string& suffix) -> Status {
    auto figures = measureTunnel(**client, packets, options);
    if (!figures) {
      return fail(Error::plain("IP tunnel").wrap(figures.error()));
    }
    printFigures("IP tunnel (openIP)" + suffix, *figures);
    if (figures->packetsPerSecond() > bestTunnel.packetsPerSecond()) {
      bestTunnel = *figures;
    }
    return {};
  };
  for (int round = 1; round <= options.timing.rounds; ++round) {
    const std::string suffix = options.timing.rounds > 1 ? " #" + std::to_string(round) : "";
    // Each side goes first in every other round, so that neither gains from
    // its place.
    const bool rawFirst = round % 2 == 1;
    for (const bool rawTurn : {rawFirst, !rawFirst}) {
      if (rawTurn ? !raw : !tunnel) {
        continue;
      }
      if (auto measured = rawTurn ? measureRawSide(suffix) : measureTunnelSide(suffix); !measured) {
        return failed("measure", measured.error());
      }
    }
  }
  if ((raw && bestRaw.packets == 0) || (tunnel && bestTunnel.packets == 0)) {
    std::fprintf(stderr, "bench_tunnel_stream: no packet came back during the measurement\n");
    return 1;
  }
  if (options.timing.rounds > 1) {
    if (raw) {
      printFigures("raw TLS 1.3 pair (best)", bestRaw);
    }
    if (tunnel) {
      printFigures("IP tunnel (openIP) (best)", bestTunnel);
    }
  }
  (*client)->close();
  (*gateway)->stop();
  if (raw && tunnel) {
    std::printf("ratio=%.2f\n", bestTunnel.gbitPerSecond() / bestRaw.gbitPerSecond());
  }
  return 0;
}

}  // namespace
}  // namespace veraro::bench

int main(int argc, char** argv) {
  const auto options = veraro::bench::parseOptions(argc, argv);
  if (!options) {
    std::fputs(veraro::bench::kUsage.data(), stderr);
    return 2;
  }
  return veraro::bench::run(*options);
}
