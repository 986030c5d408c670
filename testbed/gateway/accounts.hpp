#pragma once

// The testbed gateway's accounts: credentials, network configuration and
// budgets, read from a small JSON file (format in README.md). Passwords and
// access tokens in that file are test fixtures, never real secrets.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace veraro::testbed {

inline constexpr std::size_t kDefaultDeviceLimit = 32;
inline constexpr std::size_t kMaxAccountIdBytes = 64;

struct RouteEntry {
  std::string id;
  std::string endpoint;  // empty: this gateway's own URL
  std::string region;
  std::vector<std::string> modes;
  std::int64_t valid_seconds = 86400;  // the route expires this long after each reply
  bool enabled = true;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("id", &RouteEntry::id), json::field("endpoint", &RouteEntry::endpoint),
      json::field("region", &RouteEntry::region), json::field("modes", &RouteEntry::modes),
      json::field("valid_seconds", &RouteEntry::valid_seconds),
      json::field("enabled", &RouteEntry::enabled));
};

struct NetworkEntry {
  std::uint64_t revision = 1;
  std::vector<RouteEntry> routes;
  std::vector<std::string> dns;
  std::vector<std::string> ip_routes;
  std::string ipv4;
  std::string ipv6;
  std::int64_t lease_seconds = 3600;  // the lease ends this long after each reply
  bool ip_available = true;
  std::int64_t mtu = 0;  // 0: not announced; IP frames are then limited to 1,500 bytes

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("revision", &NetworkEntry::revision),
      json::field("routes", &NetworkEntry::routes), json::field("dns", &NetworkEntry::dns),
      json::field("ip_routes", &NetworkEntry::ip_routes), json::field("ipv4", &NetworkEntry::ipv4),
      json::field("ipv6", &NetworkEntry::ipv6),
      json::field("lease_seconds", &NetworkEntry::lease_seconds),
      json::field("ip_available", &NetworkEntry::ip_available),
      json::field("mtu", &NetworkEntry::mtu));
};

struct BudgetEntry {
  std::string id;
  std::string node_id;
  std::string period;
  std::string mode;  // "ip" (full tunnel) or "proxy" (CONNECT streams)
  std::int64_t limit = 0;
  std::int64_t valid_seconds = 86400;  // negative: already expired
  std::int64_t reserved = 0;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::uint64_t sequence = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("id", &BudgetEntry::id), json::field("node_id", &BudgetEntry::node_id),
      json::field("period", &BudgetEntry::period), json::field("mode", &BudgetEntry::mode),
      json::field("limit", &BudgetEntry::limit),
      json::field("valid_seconds", &BudgetEntry::valid_seconds),
      json::field("reserved", &BudgetEntry::reserved), json::field("upload", &BudgetEntry::upload),
      json::field("download", &BudgetEntry::download),
      json::field("sequence", &BudgetEntry::sequence));
};

struct AccountEntry {
  std::string password;            // for /v1/login and password enrollment; empty: none
  std::string access_token;        // identity access token for enrollment; empty: none
  std::string email;               // empty: "<account>@testbed.invalid"
  std::uint64_t device_limit = 0;  // 0: kDefaultDeviceLimit
  NetworkEntry network;
  std::vector<BudgetEntry> budgets;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("password", &AccountEntry::password),
                      json::field("access_token", &AccountEntry::access_token),
                      json::field("email", &AccountEntry::email),
                      json::field("device_limit", &AccountEntry::device_limit),
                      json::field("network", &AccountEntry::network),
                      json::field("budgets", &AccountEntry::budgets));
};

struct AccountsFile {
  std::map<std::string, AccountEntry> accounts;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("accounts", &AccountsFile::accounts));
};

inline constexpr std::size_t kAccountsFileLimit = 1 << 20;

// Strict decoding (unknown members refused) and the checks of validate().
Result<AccountsFile> parseAccounts(std::string_view text);
Result<AccountsFile> loadAccounts(const std::filesystem::path& path);
// At least one account; ids of 1 to 64 bytes; each account has a password or
// an access token; an announced MTU lies in 1,280..9,000.
Status validateAccounts(const AccountsFile& accounts);

[[nodiscard]] std::size_t deviceLimitOf(const AccountEntry& account);
[[nodiscard]] std::string emailOf(std::string_view account_id, const AccountEntry& account);
// The largest IP frame the gateway takes from this account's streams.
[[nodiscard]] std::size_t frameLimitOf(const AccountEntry& account);
// True when a budget of `mode` is unexpired and not used up.
[[nodiscard]] bool hasUsableBudget(const AccountEntry& account, std::string_view mode);

// Reply bodies, as of `now`. `gateway_url` stands in for empty route
// endpoints.
std::string networkConfigJson(const NetworkEntry& network, std::string_view gateway_url,
                              std::chrono::system_clock::time_point now);
std::string usageJson(std::string_view account_id, const AccountEntry& account,
                      std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with milliseconds, so that an expiry lies exactly as far
// ahead as intended.
std::string rfc3339Millis(std::chrono::system_clock::time_point time);

}  // namespace veraro::testbed
