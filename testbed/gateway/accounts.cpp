/*
 * Loads and checks the testbed gateway's accounts file and turns its entries into reply bodies.
 * Text is read with a cap of kAccountsFileLimit bytes, decoded strictly into an AccountsFile and
 * then validated, so loadAccounts and parseAccounts only return a file that passed
 * validateAccounts. The *Of helpers replace zero or empty fields with their defaults. The JSON
 * builders turn each relative valid_seconds or lease_seconds into an absolute time after the given
 * `now`, which rfc3339Millis writes with milliseconds.
 */
#include "gateway/accounts.hpp"

#include <cstdio>
#include <fstream>

#include "signing/encoding.hpp"

namespace veraro::testbed {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// A negative count gives a time before `now`, which is how an entry is sent as already expired.
Clock::time_point after(Clock::time_point now, std::int64_t seconds) {
  return now + std::chrono::seconds(seconds);
}

}  // namespace

std::string rfc3339Millis(Clock::time_point time) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time);
  std::string text = rfc3339(millis);  // whole seconds, ends in "Z"
  // floor rounds toward the past, so the remainder below whole seconds is 0..999 even for times
  // before the epoch; for 10:00:05.0429 the fraction is 42, written as ".042".
  const auto fraction = (millis - std::chrono::floor<std::chrono::seconds>(millis)).count();
  char digits[5];
  // Always four characters: the fraction is 0..999.
  (void)std::snprintf(digits, sizeof digits, ".%03d", static_cast<int>(fraction));
  // Inserted just before the final "Z", so "...T10:00:05Z" becomes "...T10:00:05.042Z".
  text.insert(text.size() - 1, digits);
  return text;
}

Result<AccountsFile> parseAccounts(std::string_view text) {
  AccountsFile file;
  // The decode error is wrapped so that the message names the accounts file.
  if (auto decoded = json::decodeJSON(text, kAccountsFileLimit, file); !decoded) {
    return fail(Error::plain("accounts file").wrap(decoded.error()));
  }
  if (auto valid = validateAccounts(file); !valid) {
    return fail(valid.error());
  }
  return file;
}

Result<AccountsFile> loadAccounts(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(Error::plain("cannot open the accounts file " + path.string()));
  }
  // The text read here goes through parseAccounts, so a loaded file meets the same checks as a
  // text given directly.
  auto text = json::readLimited(in, kAccountsFileLimit);
  if (!text) {
    return fail(Error::plain("accounts file " + path.string()).wrap(text.error()));
  }
  return parseAccounts(*text);
}

Status validateAccounts(const AccountsFile& file) {
  if (file.accounts.empty()) {
    return fail(Error::plain("accounts file: no account"));
  }
  for (const auto& [id, account] : file.accounts) {
    // Ids are measured in bytes, not characters: 64 bytes of multi-byte characters pass, 65 bytes
    // do not.
    if (id.empty() || id.size() > kMaxAccountIdBytes) {
      return fail(Error::plain("accounts file: an account id must have 1 to 64 bytes"));
    }
    if (account.password.empty() && account.access_token.empty()) {
      return fail(Error::plain("accounts file: account " + id +
                               " has neither a password nor an access token"));
    }
    const std::int64_t mtu = account.network.mtu;
    // 0 means no MTU is announced and always passes; 1279 or 9001 is refused.
    if (mtu != 0 && (mtu < 1280 || mtu > 9000)) {
      return fail(Error::plain("accounts file: account " + id + ": mtu outside 1280..9000"));
    }
  }
  return {};
}

std::size_t deviceLimitOf(const AccountEntry& account) {
  // A device_limit of 0 becomes kDefaultDeviceLimit (32); any other value is used as it is.
  return account.device_limit == 0 ? kDefaultDeviceLimit
                                   : static_cast<std::size_t>(account.device_limit);
}

std::string emailOf(std::string_view account_id, const AccountEntry& account) {
  return account.email.empty() ? std::string(account_id) + "@testbed.invalid" : account.email;
}

std::size_t frameLimitOf(const AccountEntry& account) {
  // The announced MTU, or 1,500 when none is announced; mtu 9000 gives 9000.
  return account.network.mtu == 0 ? 1500 : static_cast<std::size_t>(account.network.mtu);
}

bool hasUsableBudget(const AccountEntry& account, std::string_view mode) {
  for (const BudgetEntry& budget : account.budgets) {
    // Compared without overflow: upload + download may exceed the limit.
    if (budget.mode == mode && budget.valid_seconds > 0 && budget.upload < budget.limit &&
        budget.download < budget.limit - budget.upload) {
      return true;
    }
  }
  return false;
}

std::string networkConfigJson(const NetworkEntry& network, std::string_view gateway_url,
                              Clock::time_point now) {
  Json routes = Json::array();
  for (const RouteEntry& route : network.routes) {
    // An empty route endpoint is replaced by gateway_url.
    routes.push_back(Json{
        {"id", route.id},
        {"endpoint", route.endpoint.empty() ? std::string(gateway_url) : route.endpoint},
        {"region", route.region},
        {"modes", route.modes},
        {"expires", rfc3339Millis(after(now, route.valid_seconds))},
        {"enabled", route.enabled},
    });
  }
  Json reply{
      {"revision", network.revision},
      {"routes", std::move(routes)},
      {"dns", network.dns},
      {"ip_routes", network.ip_routes},
      {"ipv4", network.ipv4},
      {"ipv6", network.ipv6},
      {"lease_expires", rfc3339Millis(after(now, network.lease_seconds))},
      {"ip_available", network.ip_available},
  };
  // With mtu 0 the member is left out of the reply entirely.
  if (network.mtu != 0) {
    reply["mtu"] = network.mtu;
  }
  return reply.dump();
}

std::string usageJson(std::string_view account_id, const AccountEntry& account,
                      Clock::time_point now) {
  Json budgets = Json::array();
  for (const BudgetEntry& budget : account.budgets) {
    // Budgets keep their file order, and each carries the same account id.
    budgets.push_back(Json{
        {"id", budget.id},
        {"node_id", budget.node_id},
        {"account_id", account_id},
        {"period", budget.period},
        {"mode", budget.mode},
        {"limit", budget.limit},
        {"expires", rfc3339Millis(after(now, budget.valid_seconds))},
        {"reserved", budget.reserved},
        {"upload", budget.upload},
        {"download", budget.download},
        {"sequence", budget.sequence},
    });
  }
  return budgets.dump();
}

}  // namespace veraro::testbed
