// Throughput of the local proxy beside a CONNECT stream of the same gateway
// client. A source on loopback sends bytes as fast as it can to whoever
// connects; the proxy side reaches it through the local proxy (CONNECT on
// 127.0.0.1, the process gate with this process granted, a CONNECT stream
// of the testbed gateway), the direct side through a CONNECT stream opened
// by the gateway client itself. The two differ only in what the proxy adds:
// the gate, the second loopback hop and the relay.
//
// Also: the proxy's own processor time per GB (the process's time through
// the proxy less the time direct, both per GB), and the time to set up a
// connection through the proxy, from dialling it to reading its 200 reply
// (the gate's owner lookup and the gateway stream included), median of 100.
//
// Usage: bench_proxy [--seconds N] [--rounds N] [--quick]
// The last line is "ratio=<through the proxy / direct>".

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gateway/gateway.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/tunnel_stream.hpp"
#include "net/stream.hpp"
#include "net/tcp.hpp"
#include "proxy/proxy.hpp"
#include "tunnel_bench.hpp"

namespace veraro::bench {
namespace {

// The size of every write from the source and of the buffer each read in drain uses: 64 KiB.
constexpr std::size_t kChunk = 65536;
// Connection set-ups timed through the proxy, and CONNECT streams timed direct, for the medians;
// --quick lowers it to 10.
constexpr int kSetups = 100;
// throughProxy reads exactly this many bytes and compares them with this text, so any other reply,
// even a different 200 line or added headers, counts as a refusal.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

constexpr std::string_view kUsage =
    "usage: bench_proxy [--seconds N] [--rounds N] [--quick]\n"
    "  --seconds N  measure each side for N seconds per round (default 2)\n"
    "  --rounds N   measure the sides in turn N times and keep the best of each (default 3)\n"
    "  --quick      a short smoke run: one round of 0.3 seconds, 10 set-ups\n";

// Sends bytes to every connection until it ends.
class Source {
 public:
  Source() {
    auto listener =
        net::TcpListener::listen(net::SocketAddress{net::IPAddress::v4({127, 0, 0, 1}), 0});
    if (listener) {
      listener_ = std::move(*listener);
      thread_ = std::jthread([this] { serve(); });
    }
  }
  // Teardown order: cancelling stop_ ends accept and any blocked writes, the listener closes,
  // assigning an empty jthread joins the accept thread, each stream closes under the lock, and
  // clearing workers_ joins the writer threads.
  ~Source() {
    stop_.cancel();
    if (listener_) {
      listener_->close();
    }
    thread_ = {};
    std::lock_guard lock(mu_);
    for (auto& stream : streams_) {
      stream->close();
    }
    workers_.clear();
  }
  [[nodiscard]] bool ok() const { return listener_ != nullptr; }
  // The bound address as text, the target every CONNECT names; valid only when ok() is true.
  [[nodiscard]] std::string authority() const { return listener_->localAddress().text(); }

 private:
  // Each accepted connection gets a stream kept in streams_ and its own writer thread. A failed
  // accept, cancellation included, just loops again until stop_ is done.
  void serve() {
    while (!stop_.done()) {
      auto accepted = listener_->accept(stop_);
      if (!accepted) {
        continue;
      }
      std::lock_guard lock(mu_);
      // The writer keeps a raw pointer to the stream; it stays valid because streams_ holds the
      // stream through its unique_ptr, and the writers are joined in the destructor before
      // streams_ is destroyed.
      net::Stream* stream = streams_.emplace_back(std::move(*accepted)).get();
      workers_.emplace_back([this, stream] {
        // One chunk of a fixed filler byte, built once per connection and written again and again.
        const std::vector<std::uint8_t> bytes(kChunk, 0x5A);
        // Writes until a write fails, which happens when the reader closes its end or stop_ is
        // cancelled.
        while (stream->write(stop_, bytes)) {
        }
        stream->close();
      });
    }
  }

  std::unique_ptr<net::TcpListener> listener_;
  Context stop_ = Context::withCancel(Context::background());
  std::mutex mu_;
  std::vector<std::unique_ptr<net::Stream>> streams_;
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

// bytes_per_second is the measured throughput; cpu_seconds_per_gb is the whole process's processor
// time over the same interval divided by the gigabytes moved.
struct Rate {
  double bytes_per_second = 0;
  double cpu_seconds_per_gb = 0;
};

// Reads from `stream` for the warm-up and then the measured time.
Result<Rate> drain(net::Stream& stream, const Timing& timing) {
  // The read helper loops until its deadline and fails the whole drain on a read error or on a
  // zero-byte read, since the source never ends on its own. Time is checked only between reads, so
  // a period can run over by one read.
  std::vector<std::uint8_t> buffer(kChunk);
  const auto read = [&](Seconds how_long) -> Result<std::uint64_t> {
    std::uint64_t total = 0;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(how_long);
    while (Clock::now() < until) {
      auto n = stream.read(Context::background(), buffer);
      if (!n) {
        return fail(n.error());
      }
      if (*n == 0) {
        return fail(Error::plain("the source ended early"));
      }
      total += *n;
    }
    return total;
  };
  // Bytes read during the warm-up are counted only to detect failure and then dropped.
  if (auto warm = read(timing.warmup); !warm) {
    return fail(warm.error());
  }
  const auto started = Clock::now();
  // std::clock counts processor time of the whole process, so this includes the proxy's, the
  // gateway's and the source's threads, not just this reader.
  const std::clock_t cpu_started = std::clock();
  auto total = read(timing.measure);
  const std::clock_t cpu_ended = std::clock();
  const Seconds took = Clock::now() - started;
  if (!total) {
    return fail(total.error());
  }
  // With 2e9 bytes in 2 s the rate is 1e9 B/s (8 Gbit/s); 3 s of processor time over those 2 GB
  // gives 1.5 s per GB.
  const double gb = static_cast<double>(*total) / 1e9;
  const double cpu = static_cast<double>(cpu_ended - cpu_started) / CLOCKS_PER_SEC;
  return Rate{static_cast<double>(*total) / took.count(), cpu / gb};
}

// A connection through the proxy, after its 200 reply.
Result<std::unique_ptr<net::Stream>> throughProxy(const std::string& proxy,
                                                  const std::string& target) {
  // Dials the proxy, sends a CONNECT for `target` with a matching Host header, then reads the
  // fixed-length reply within 15 s; the deadline is cleared again so the bulk reads that follow
  // never time out.
  auto stream = net::dialTCP(Context::background(), proxy);
  if (!stream) {
    return fail(stream.error());
  }
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (auto sent = (*stream)->write(Context::background(), request); !sent) {
    return fail(sent.error());
  }
  std::array<std::uint8_t, kEstablished.size()> reply{};
  (*stream)->setReadDeadline(net::Clock::now() + std::chrono::seconds(15));
  if (auto got = net::readFull(**stream, Context::background(), reply); !got) {
    return fail(got.error());
  }
  if (std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()) != kEstablished) {
    return fail(
        Error::plain("the proxy refused: " +
                     std::string(reinterpret_cast<const char*>(reply.data()), reply.size())));
  }
  (*stream)->setReadDeadline(std::nullopt);
  return stream;
}

// Converts bytes per second to Gbit/s: times 8, divided by 1e9.
void printRate(const std::string& what, const Rate& rate) {
  std::printf("%-28s %8.3f Gbit/s  %6.2f CPU s/GB (whole process)\n", what.c_str(),
              rate.bytes_per_second * 8 / 1e9, rate.cpu_seconds_per_gb);
}

// Builds everything the comparison needs, in order: two CAs, a TLS client trusting the gateway CA,
// the testbed gateway with a proxy budget, a signed-in gateway client, the source, a gate granting
// this process, and the proxy on that client.
int run(const Timing& timing, int setups) {
  const auto failed = [](std::string_view step, const Error& error) {
    std::fprintf(stderr, "bench_proxy: %s: %s\n", std::string(step).c_str(), error.text().c_str());
    return 1;
  };
  auto gateway_ca = authority("Benchmark gateway CA");
  auto enrollment_ca = authority("Benchmark enrollment CA");
  if (!gateway_ca || !enrollment_ca) {
    return failed("make the CAs", gateway_ca ? enrollment_ca.error() : gateway_ca.error());
  }
  net::TLSClientSettings trust;
  trust.roots_pem = gateway_ca->pem;
  auto tls = net::TLSClientConfig::create(std::move(trust));
  if (!tls) {
    return failed("client TLS configuration", tls.error());
  }
  testbed::GatewayOptions gateway_options;
  gateway_options.accounts = benchAccounts();
  testbed::BudgetEntry proxy_budget;
  proxy_budget.id = "proxy";
  proxy_budget.mode = "proxy";
  proxy_budget.period = "day";
  proxy_budget.limit = 1000;
  // The proxy budget is added to the first account that benchAccounts returns.
  gateway_options.accounts.accounts.begin()->second.budgets.push_back(proxy_budget);
  gateway_options.gateway_ca = *gateway_ca;
  gateway_options.enrollment_ca = *enrollment_ca;
  auto gateway = testbed::GatewayServer::start(std::move(gateway_options));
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
  if (auto signed_in =
          (*client)->login(Context::background(), kAccount, SecretString(std::string(kPassword)));
      !signed_in) {
    return failed("sign in", signed_in.error());
  }
  Source source;
  if (!source.ok()) {
    return failed("start the source", Error::plain("no listener"));
  }
  auto gate = std::make_shared<ProcessGate>();
  // The gate admits this process's id, so the proxy accepts the benchmark's own connections.
  if (auto allowed = gate->allow(static_cast<std::uint32_t>(::getpid())); !allowed) {
    return failed("grant this process", allowed.error());
  }
  auto proxy = startProxy(**client, gate, ProxyIPv6::Off);
  if (!proxy) {
    return failed("start the proxy", proxy.error());
  }
  // Every proxy connection dials the first address the proxy reports.
  const std::string proxy_address = (*proxy)->addresses().front();

  std::printf("bulk download from a loopback source, %.1f s per side and round\n",
              timing.measure.count());
  Rate best_direct;
  Rate best_proxy;
  for (int round = 1; round <= timing.rounds; ++round) {
    // Odd rounds measure direct first and even rounds the proxy first, so neither side always runs
    // on the warmer or the colder system.
    const bool direct_first = round % 2 == 1;
    for (const bool direct : {direct_first, !direct_first}) {
      std::unique_ptr<net::Stream> stream;
      if (direct) {
        auto opened = dialConnect(**client, Context::background(), source.authority());
        if (!opened) {
          return failed("open a CONNECT stream", opened.error());
        }
        stream = std::move(*opened);
      } else {
        auto opened = throughProxy(proxy_address, source.authority());
        if (!opened) {
          return failed("connect through the proxy", opened.error());
        }
        stream = std::move(*opened);
      }
      // Each side reads from a fresh stream each round, closed as soon as its measurement ends.
      auto rate = drain(*stream, timing);
      stream->close();
      if (!rate) {
        return failed(direct ? "direct" : "through the proxy", rate.error());
      }
      const std::string suffix = timing.rounds > 1 ? " #" + std::to_string(round) : "";
      printRate(std::string(direct ? "direct CONNECT stream" : "through the proxy") + suffix,
                *rate);
      // The best round is chosen by throughput, and the processor figure kept is the one from that
      // same round.
      Rate& best = direct ? best_direct : best_proxy;
      if (rate->bytes_per_second > best.bytes_per_second) {
        best = *rate;
      }
    }
  }

  // Each set-up is timed from dialling the proxy to checking its 200 reply, then closed right
  // away; the times are sorted for the median and p90.
  std::vector<double> setup_ms;
  for (int i = 0; i < setups; ++i) {
    const auto started = Clock::now();
    auto opened = throughProxy(proxy_address, source.authority());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!opened) {
      return failed("set up through the proxy", opened.error());
    }
    (*opened)->close();
    setup_ms.push_back(ms);
  }
  std::ranges::sort(setup_ms);
  // The same number of CONNECT streams opened by the gateway client alone, the baseline for the
  // set-up figure.
  std::vector<double> direct_ms;
  for (int i = 0; i < setups; ++i) {
    const auto started = Clock::now();
    auto opened = dialConnect(**client, Context::background(), source.authority());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    if (!opened) {
      return failed("open a CONNECT stream", opened.error());
    }
    (*opened)->close();
    direct_ms.push_back(ms);
  }
  std::ranges::sort(direct_ms);

  std::printf("best direct:        %.3f Gbit/s\n", best_direct.bytes_per_second * 8 / 1e9);
  std::printf("best through proxy: %.3f Gbit/s\n", best_proxy.bytes_per_second * 8 / 1e9);
  // The proxy's own share: the best proxy round's processor seconds per GB less the best direct
  // round's.
  std::printf("proxy's own CPU:    %.2f s per GB (process time through the proxy less direct)\n",
              best_proxy.cpu_seconds_per_gb - best_direct.cpu_seconds_per_gb);
  std::printf(
      "set-up through the proxy: median %.2f ms of %d (p90 %.2f ms); a CONNECT stream "
      "alone: median %.2f ms\n",
      setup_ms[setup_ms.size() / 2], setups, setup_ms[setup_ms.size() * 9 / 10],
      direct_ms[direct_ms.size() / 2]);
  // Best throughput through the proxy over best direct; 0.8 means the proxy keeps 80 percent of
  // the direct rate.
  std::printf("ratio=%.3f\n", best_proxy.bytes_per_second / best_direct.bytes_per_second);
  return 0;
}

}  // namespace
}  // namespace veraro::bench

// Each argument goes to parseTiming; one it refuses prints the usage and exits 2.
int main(int argc, char** argv) {
  using namespace veraro::bench;
  Timing timing;
  int setups = kSetups;
  for (int i = 1; i < argc; ++i) {
    if (!parseTiming(argc, argv, i, timing)) {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
    // Checked only after parseTiming has accepted the argument, so --quick also cuts the set-ups
    // to 10.
    if (std::string_view(argv[i]) == "--quick") {
      setups = 10;
    }
  }
  return run(timing, setups);
}
