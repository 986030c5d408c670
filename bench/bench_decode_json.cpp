// Strict JSON decoding by document size: valid gateway replies of many
// objects (routes as the gateway sends them, and empty ones), documents of
// objects as large as the decoder allows, and one object of ever more
// members, refused once it has more than any record can hold. Time per byte
// should stay flat as the size grows, until the decoded records outgrow the
// caches: a megabyte of empty routes becomes some 50 MB of records, and page
// faults and memory traffic then raise the cost per byte several times.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "base/json.hpp"
#include "config/config.hpp"
#include "gateway/records.hpp"

namespace veraro::bench {
namespace {

std::size_t sizeOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// A network configuration whose routes fill about `size` bytes.
std::string networkConfig(std::size_t size) {
  std::string text = R"({"revision":7,"dns":["10.0.0.53"],"ip_routes":["0.0.0.0/0"],)"
                     R"("ipv4":"10.0.0.2","ipv6":"fd00::2","lease_expires":"2026-01-01T00:00:00Z",)"
                     R"("ip_available":true,"mtu":1400,"routes":[)";
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += (i == 0 ? "" : ",");
    text += R"({"id":"r)" + std::to_string(i) +
            R"(","endpoint":"https://gw.veraro.invalid","region":"eu","modes":["vpn","proxy"],)"
            R"("expires":"2026-01-01T00:00:00Z","enabled":true})";
  }
  return text + "]}";
}

// A network configuration of empty routes, about `size` bytes.
std::string emptyRoutes(std::size_t size) {
  std::string text = R"({"routes":[)";
  while (text.size() < size) {
    text += "{},";
  }
  text.back() = ']';
  return text + "}";
}

// An array of objects of the most members allowed, about `size` bytes.
std::string widestObjects(std::size_t size) {
  std::string object = "{";
  for (std::size_t i = 0; i < json::kMaxObjectMembers; ++i) {
    object += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  object += "}";
  std::string text = "[";
  while (text.size() < size) {
    text += (text.size() == 1 ? "" : ",") + object;
  }
  return text + "]";
}

// One object of distinct members, about `size` bytes (within the limit of a
// configuration file).
std::string flatObject(std::size_t size) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < size - 16; ++i) {
    text += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":0";
  }
  return text + "}";
}

void BM_DecodeNetworkConfig(benchmark::State& state) {
  const std::string text = networkConfig(sizeOf(state));
  for (auto _ : state) {
    NetworkConfig decoded;
    if (!json::decodeJSON(text, text.size(), decoded)) {
      state.SkipWithError("the configuration was refused");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeEmptyRoutes(benchmark::State& state) {
  const std::string text = emptyRoutes(sizeOf(state));
  for (auto _ : state) {
    NetworkConfig decoded;
    if (!json::decodeJSON(text, text.size(), decoded)) {
      state.SkipWithError("the configuration was refused");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseWidestObjects(benchmark::State& state) {
  const std::string text = widestObjects(sizeOf(state));
  for (auto _ : state) {
    auto parsed = json::parseStrict(text, text.size());
    if (!parsed) {
      state.SkipWithError("the document was refused");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_RefuseOneLargeObject(benchmark::State& state) {
  const std::string text = flatObject(sizeOf(state));
  for (auto _ : state) {
    Config decoded;
    if (json::decodeJSON(text, kConfigLimit, decoded)) {
      state.SkipWithError("the object was accepted");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_DecodeNetworkConfig)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_DecodeEmptyRoutes)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_ParseWidestObjects)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);
BENCHMARK(BM_RefuseOneLargeObject)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

}  // namespace
}  // namespace veraro::bench

BENCHMARK_MAIN();
