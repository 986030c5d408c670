// The packet check every tunnelled packet passes twice (on the way out and
// on the way in), for IPv4 and IPv6 packets of common sizes.

#include <benchmark/benchmark.h>

#include <cstddef>

#include "ip/packets.hpp"
#include "packet/ip_packet.hpp"

namespace veraro::bench {
namespace {

constexpr std::size_t kMTU = 1500;

void inspect(benchmark::State& state, const testbed::PacketBytes& packet) {
  for (auto _ : state) {
    auto ends = inspectIPPacket(packet, kMTU);
    if (!ends) {
      state.SkipWithError("the packet was refused");
      return;
    }
    benchmark::DoNotOptimize(ends);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InspectIPv4(benchmark::State& state) {
  inspect(state, testbed::ipv4UdpPacket(static_cast<std::size_t>(state.range(0))));
}

void BM_InspectIPv6(benchmark::State& state) {
  inspect(state, testbed::ipv6UdpPacket(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_InspectIPv4)->Arg(60)->Arg(576)->Arg(1400);
BENCHMARK(BM_InspectIPv6)->Arg(80)->Arg(1280)->Arg(1400);

}  // namespace
}  // namespace veraro::bench

BENCHMARK_MAIN();
