// POST /v1/enroll: a client certificate for the CSR's key, CN = the device
// id this server chose for that key, and an identity session for sign-in.

#include "base/json.hpp"
#include "gateway/endpoints.hpp"
#include "identity/tokens.hpp"
#include "signing/csr.hpp"

namespace veraro::testbed {
namespace {

using Json = nlohmann::ordered_json;

// Certificates start a little in the past so that a client whose clock runs
// slightly behind still finds them valid. Their times come from the system
// clock, not the gateway's: TLS checks them against the system's time.
constexpr std::chrono::minutes kBackdate{5};

bool credentialsMatch(const Core& core, const std::string& account_id, const AccountEntry& account,
                      const std::map<std::string, SecretString>& members) {
  if (auto password = members.find("password"); password != members.end()) {
    return !account.password.empty() && sameSecret(password->second.view(), account.password);
  }
  auto token = members.find("access_token");
  if (token == members.end()) {
    return false;
  }
  if (!account.access_token.empty() && sameSecret(token->second.view(), account.access_token)) {
    return true;
  }
  // An access token of the identity issuer for this account.
  if (core.options.identity_key_pem.empty()) {
    return false;
  }
  auto subject = verifyIssuerAccessToken(token->second.view(), core.options.identity_key_pem,
                                         core.options.identity_issuer, core.options.clock->now());
  return subject && *subject == account_id;
}

HttpServerReply enroll(Core& core, const HttpServerRequest& request,
                       const Misbehaviour& misbehaviour) {
  if (misbehaviour.enroll_status != 0) {
    return statusReply(misbehaviour.enroll_status);
  }
  auto members = stringMembers(request.body, {"account", "csr", "password", "access_token"});
  if (!members || !members->contains("account") || !members->contains("csr") ||
      members->contains("password") == members->contains("access_token")) {
    return statusReply(400);
  }
  const std::string account_id = members->at("account").view();
  const AccountEntry* account = core.account(account_id);
  if (account == nullptr || !credentialsMatch(core, account_id, *account, *members)) {
    return statusReply(401);
  }
  auto csr = CertificateRequest::fromPem(members->at("csr").view());
  if (!csr) {
    return statusReply(400);
  }
  auto device = core.state.enrolDevice(account_id, csr->publicKeySha256(), deviceLimitOf(*account));
  if (!device) {
    return statusReply(device.error().is(Code::DeviceLimit) ? 409 : 500);
  }
  const auto now = std::chrono::system_clock::now();
  auto certificate = issueClientCertificate(
      core.options.enrollment_ca, *csr,
      {device->device_id, now - kBackdate, now + core.options.certificate_lifetime});
  if (!certificate) {
    return statusReply(500);
  }
  Json reply{{"identity_session", device->identity_session.view()},
             {"email", emailOf(account_id, *account)},
             {"device_id", device->device_id},
             {"certificate", certificate->pem}};
  HttpServerReply out = jsonReply(reply.dump());
  json::wipeStrings(reply);
  return out;
}

}  // namespace

HttpServerReply serveEnrollment(Core& core, const HttpServerRequest& request) {
  const Misbehaviour misbehaviour = core.currentMisbehaviour();
  HttpServerReply reply;
  if (request.target == misbehaviour.redirect_path) {
    reply = statusReply(302);
    reply.headers.push_back({"Location", request.target});
  } else if (request.target != "/v1/enroll") {
    reply = statusReply(404);
  } else if (request.method != "POST") {
    reply = statusReply(405);
  } else {
    reply = enroll(core, request, misbehaviour);
  }
  if (request.target == misbehaviour.slow_path) {
    reply.delay = misbehaviour.slow_delay;
  }
  return reply;
}

}  // namespace veraro::testbed
