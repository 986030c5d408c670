#pragma once

// The protection filters that keep traffic from leaving the machine outside
// the tunnel while a VPN session exists. The filters are persistent: they
// outlive the service process, and each request replaces the whole set at
// once, so another program sees either the old set or the new one.
//
// Windows writes WFP filters in a sublayer of the service's own; Linux writes
// one nftables table. The network platforms reach them through this seam.

#include "base/error.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/journal/network_platform.hpp"

namespace veraro {

class NetworkProtection {
 public:
  NetworkProtection() = default;
  NetworkProtection(const NetworkProtection&) = delete;
  NetworkProtection& operator=(const NetworkProtection&) = delete;
  virtual ~NetworkProtection() = default;

  // Replaces the program's filters with the set for `plan` in `form`.
  virtual Status protect(const IPPlan& plan, ProtectionForm form) = 0;
  // Removes every filter of the program and their container; filters that
  // are already gone are no failure.
  virtual Status release(const IPPlan& plan) = 0;
};

}  // namespace veraro
