/*
 * Plain data records for the gateway's JSON. Each struct carries a kJsonFields tuple that pairs
 * every JSON key with the member it fills, and in every record the key is spelled exactly as the
 * member is named. Routes nest inside NetworkConfig as a vector, so one routes array in the
 * network configuration becomes many Route values. A default-constructed record holds empty
 * strings, zero counts and false flags, as written here.
 */
#pragma once

// The gateway's data records as it sends them: routes, the network
// configuration, sign-in and renewal replies, and usage budgets.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace veraro {

struct Route {
  std::string id;
  std::string endpoint;
  std::string region;
  std::vector<std::string> modes;
  Time expires;
  bool enabled = false;

  // The tuple lists all six members in declaration order, each under its own name.
  static constexpr auto kJsonFields = std::make_tuple(
      json::field("id", &Route::id), json::field("endpoint", &Route::endpoint),
      json::field("region", &Route::region), json::field("modes", &Route::modes),
      json::field("expires", &Route::expires), json::field("enabled", &Route::enabled));
};

struct NetworkConfig {
  std::uint64_t revision = 0;
  std::vector<Route> routes;
  std::vector<std::string> dns;
  std::vector<std::string> ip_routes;
  std::string ipv4;
  std::string ipv6;
  Time lease_expires;
  bool ip_available = false;
  std::int64_t mtu = 0;

  // Of all these records only mtu is marked json::OmitEmpty; every other field uses the library's
  // default handling.
  static constexpr auto kJsonFields = std::make_tuple(
      json::field("revision", &NetworkConfig::revision),
      json::field("routes", &NetworkConfig::routes), json::field("dns", &NetworkConfig::dns),
      json::field("ip_routes", &NetworkConfig::ip_routes),
      json::field("ipv4", &NetworkConfig::ipv4), json::field("ipv6", &NetworkConfig::ipv6),
      json::field("lease_expires", &NetworkConfig::lease_expires),
      json::field("ip_available", &NetworkConfig::ip_available),
      json::field("mtu", &NetworkConfig::mtu, json::OmitEmpty));
};

struct LoginReply {
  std::string token;
  Time expires;
  std::string device_id;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("token", &LoginReply::token), json::field("expires", &LoginReply::expires),
      json::field("device_id", &LoginReply::device_id));
};

struct RenewReply {
  Time expires;
  std::string device_id;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("expires", &RenewReply::expires),
                      json::field("device_id", &RenewReply::device_id));
};

// A usage budget as the gateway reports it.
struct Budget {
  std::string id;
  std::string node_id;
  std::string account_id;
  std::string period;
  std::string mode;
  // limit, reserved, upload and download are signed 64-bit counts starting at zero; sequence alone
  // is unsigned.
  std::int64_t limit = 0;
  Time expires;
  std::int64_t reserved = 0;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::uint64_t sequence = 0;

  // Defaulted equality compares all eleven members in turn, so two budgets that differ only in
  // sequence or in a usage counter are unequal.
  friend bool operator==(const Budget&, const Budget&) = default;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("id", &Budget::id), json::field("node_id", &Budget::node_id),
      json::field("account_id", &Budget::account_id), json::field("period", &Budget::period),
      json::field("mode", &Budget::mode), json::field("limit", &Budget::limit),
      json::field("expires", &Budget::expires), json::field("reserved", &Budget::reserved),
      json::field("upload", &Budget::upload), json::field("download", &Budget::download),
      json::field("sequence", &Budget::sequence));
};

}  // namespace veraro
