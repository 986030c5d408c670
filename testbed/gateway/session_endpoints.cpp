// Sign-in, renewal, sign-out, network configuration and usage.

#include <openssl/crypto.h>

#include <algorithm>

#include "base/json.hpp"
#include "gateway/endpoints.hpp"

namespace veraro::testbed {
namespace {

using Json = nlohmann::ordered_json;

// authorize matches this prefix case-sensitively, including the single space. serveRenew and
// serveLogout cut it off the Authorization header.
constexpr std::string_view kBearer = "Bearer ";

// The device a sign-in speaks for, by the rules in gateway.hpp; a reply when
// the rules refuse it.
std::expected<std::pair<std::string, bool>, HttpServerReply> signInDevice(
    const Core& core, const HttpServerRequest& request, const std::string& account,
    const std::optional<std::string>& session_device) {
  // With a client certificate, its common name is the device. It must be enrolled to this account
  // and, for an identity-session sign-in, must also be that session's device; the new session is
  // then bound to it.
  if (request.client_common_name) {
    const std::string& device = *request.client_common_name;
    if (core.state.accountOfDevice(device) != account) {
      return std::unexpected(statusReply(403));
    }
    if (session_device && *session_device != device) {
      return std::unexpected(statusReply(403));
    }
    return std::pair{device, true};
  }
  // Without a certificate, only an account with no enrolled devices may sign in, under a pseudo
  // device tied to no certificate. An identity-session sign-in without a certificate is always
  // refused here, because serveLogin has already checked that its device belongs to the account.
  if (core.state.deviceCount(account) > 0) {
    return std::unexpected(statusReply(403));
  }
  return std::pair{"unenrolled-" + account, false};
}

}  // namespace

HttpServerReply statusReply(unsigned status) {
  HttpServerReply reply;
  reply.status = status;
  return reply;
}

HttpServerReply jsonReply(std::string body) {
  HttpServerReply reply;
  reply.headers.push_back({"Content-Type", "application/json"});
  reply.body = std::move(body);
  return reply;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time no matter where the bytes differ; a length mismatch returns
  // at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::map<std::string, SecretString>> stringMembers(
    std::string_view body, std::initializer_list<std::string_view> allowed) {
  // Parsed with exceptions off; anything that is not a JSON object yields nullopt.
  json::Value document = json::Value::parse(body, nullptr, false);
  std::optional<std::map<std::string, SecretString>> members;
  if (document.is_object()) {
    members.emplace();
    for (auto it = document.begin(); it != document.end(); ++it) {
      // A single non-string value or unlisted key rejects the whole body. An empty object yields
      // an empty map.
      if (!it.value().is_string() ||
          std::find(allowed.begin(), allowed.end(), it.key()) == allowed.end()) {
        members.reset();
        break;
      }
      (*members)[it.key()] = SecretString(it.value().get<std::string>());
    }
  }
  // The parsed document's strings are wiped on every path, since the map now holds its own
  // SecretString copies.
  json::wipeStrings(document);
  return members;
}

HttpServerReply serveLogin(Core& core, const HttpServerRequest& request,
                           const Misbehaviour& misbehaviour) {
  auto members = stringMembers(request.body, {"password", "identity_session", "account_id"});
  // Exactly one of password and identity_session must be present; both or neither give 400.
  if (!members || members->contains("password") == members->contains("identity_session")) {
    return statusReply(400);
  }
  std::optional<std::string> session_device;
  if (auto session = members->find("identity_session"); session != members->end()) {
    session_device = core.state.deviceOfIdentitySession(session->second.view());
    if (!session_device) {
      return statusReply(401);
    }
  }
  // Without account_id the device (from the identity session or the
  // certificate) names the account.
  std::string account_id;
  // An explicit account_id wins over the device's own account. If it does not match the identity
  // session's device, the check below catches it.
  if (auto named = members->find("account_id"); named != members->end()) {
    account_id = named->second.view();
  } else if (const auto& device = session_device ? session_device : request.client_common_name;
             device) {
    account_id = core.state.accountOfDevice(*device).value_or("");
  }
  const AccountEntry* account = core.account(account_id);
  if (account == nullptr) {
    return statusReply(401);
  }
  if (session_device) {
    if (core.state.accountOfDevice(*session_device) != account_id) {
      return statusReply(401);
    }
  } else if (account->password.empty() ||
             !sameSecret(members->at("password").view(), account->password)) {
    // at() cannot throw here: the check above guarantees a password whenever there is no identity
    // session. An account with an empty stored password can never sign in by password.
    return statusReply(401);
  }
  auto device = signInDevice(core, request, account_id, session_device);
  if (!device) {
    return device.error();
  }

  const auto now = core.options.clock->now();
  const auto expires =
      now + (misbehaviour.login_expiry_961s
                 ? std::chrono::duration_cast<SystemClock::duration>(std::chrono::seconds(961))
                 : std::chrono::duration_cast<SystemClock::duration>(core.options.token_lifetime));
  // The token-31 fault asks for one byte fewer than kTokenBytes, so the token encodes to 42
  // characters instead of 43.
  auto token = core.state.createSession(account_id, device->first, device->second, now, expires,
                                        misbehaviour.short_token ? kTokenBytes - 1 : kTokenBytes);
  if (!token) {
    return statusReply(500);
  }
  Json reply{
      {"token", token->view()}, {"expires", rfc3339Millis(expires)}, {"device_id", device->first}};
  HttpServerReply out = jsonReply(reply.dump());
  // The reply body already holds the token text; wiping the JSON clears the copy left inside it.
  json::wipeStrings(reply);
  return out;
}

std::expected<Authorized, HttpServerReply> authorize(Core& core, const HttpServerRequest& request) {
  const std::string* header = request.header("Authorization");
  if (header == nullptr || !header->starts_with(kBearer)) {
    return std::unexpected(statusReply(401));
  }
  auto session = core.state.findSession(std::string_view(*header).substr(kBearer.size()),
                                        core.options.clock->now());
  if (!session) {
    return std::unexpected(statusReply(401));
  }
  // A session bound at sign-in needs the same certificate common name on every request. A missing
  // certificate counts as a mismatch and gives 403.
  if (session->device_bound && request.client_common_name != session->device) {
    return std::unexpected(statusReply(403));
  }
  const AccountEntry* account = core.account(session->account);
  if (account == nullptr) {
    return std::unexpected(statusReply(401));
  }
  return Authorized{std::move(*session), account};
}

HttpServerReply serveRenew(Core& core, const HttpServerRequest& request) {
  auto auth = authorize(core, request);
  if (!auth) {
    return auth.error();
  }
  const auto now = core.options.clock->now();
  // authorize succeeds only when this header is present, so the pointer is non-null.
  const std::string& header = *request.header("Authorization");
  // renewSession looks the token up again and never shortens the expiry. A session already ending
  // after now + token_lifetime keeps its later end. If the session ended or expired after
  // authorize, the reply is 401.
  auto expires = core.state.renewSession(
      std::string_view(header).substr(kBearer.size()), now,
      now + std::chrono::duration_cast<SystemClock::duration>(core.options.token_lifetime));
  if (!expires) {
    return statusReply(401);
  }
  return jsonReply(
      Json{{"expires", rfc3339Millis(*expires)}, {"device_id", auth->session.device}}.dump());
}

HttpServerReply serveLogout(Core& core, const HttpServerRequest& request) {
  auto auth = authorize(core, request);
  if (!auth) {
    return auth.error();
  }
  const std::string& header = *request.header("Authorization");
  // endSession also closes the session's streams. A token ended concurrently after authorize gives
  // 401.
  if (!core.state.endSession(std::string_view(header).substr(kBearer.size()))) {
    return statusReply(401);
  }
  return jsonReply("{}");
}

HttpServerReply serveConfig(Core& core, const HttpServerRequest& request, const Authorized& auth,
                            const Misbehaviour& misbehaviour) {
  // The config-401 fault answers before the header check, so even a request with a bad version
  // header sees 401.
  if (misbehaviour.config_unauthorized) {
    return statusReply(401);
  }
  const std::string* version = request.header("X-ZEL-Network-Config");
  if (version == nullptr || *version != "2") {
    return statusReply(400);
  }
  return jsonReply(
      networkConfigJson(auth.account->network, core.gatewayUrl(), core.options.clock->now()));
}

HttpServerReply serveUsage(const Core& core, const HttpServerRequest&, const Authorized& auth) {
  return jsonReply(usageJson(auth.session.account, *auth.account, core.options.clock->now()));
}

}  // namespace veraro::testbed
