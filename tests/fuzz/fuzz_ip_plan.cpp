// The address plan from a gateway's network configuration: the strict JSON
// decoder into the configuration, then the plan's checks, for a fixed device,
// gateway address and time.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "service/bridge/ip_plan.hpp"

// Returns 0 for every input; a broken expectation is reported through fuzz::require rather than
// through the return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veraro;
  NetworkConfig config;
  // Only configurations the strict decoder accepts within the 1 << 20 limit passed here reach the
  // planner; anything else ends the run quietly.
  if (!json::decodeJSON(fuzz::asText({data, size}), 1 << 20, config)) {
    return 0;
  }
  // The device, gateway address and time are fixed, so the decoded configuration is the only input
  // that varies the plan.
  PacketDeviceInfo info;
  info.mtu = 1500;
  info.interface_index = 7;
  info.interface_luid = 0x0006000000000007;
  info.backend = "wintun";
  const auto peer = net::IPAddress::parse("192.0.2.1");
  const Time now{.unix_seconds = 1'800'000'000};  // 2027-01-15T08:00:00Z
  const auto plan = planIPNetwork(info, config, *peer, now);
  // A refusal must carry Code::Config or Code::Unavailable; any other code fails the run.
  if (!plan) {
    fuzz::require(plan.error().code() == Code::Config || plan.error().code() == Code::Unavailable,
                  "a refused plan is a configuration fault or no IP service");
    return 0;
  }
  fuzz::require(plan->mtu >= 1280 && plan->mtu <= 1500, "the plan's MTU fits the device");
  fuzz::require(!plan->addresses.empty() && plan->addresses.size() <= 2,
                "the plan has one or two addresses");
  fuzz::require(plan->routes.size() <= kMaxPlanRoutes && plan->dns.size() <= kMaxPlanDNS,
                "the plan's lists are bounded");
  // is_sorted plus adjacent_find finding no equal neighbours means the routes are strictly
  // ascending, so no route appears twice anywhere in the list.
  fuzz::require(
      std::is_sorted(plan->routes.begin(), plan->routes.end()) &&
          std::adjacent_find(plan->routes.begin(), plan->routes.end()) == plan->routes.end(),
      "the plan's routes are sorted without duplicates");
  // Planning again with the same four arguments must give an equal plan.
  const auto again = planIPNetwork(info, config, *peer, now);
  fuzz::require(again && again->equal(*plan), "planning is deterministic");
  return 0;
}
