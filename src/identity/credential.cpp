// Sign-in for a configuration: the issuer it names, and the identity
// failures as the client's error values.

#include "access/load_config.hpp"
#include "base/build_params.hpp"
#include "config/login.hpp"
#include "identity/flow.hpp"

namespace veraro::identity {
namespace {

// Tested in this order, each through the error chain.
Code mappedCode(const Error& error) {
  // Codes are tried in this order, and the first one found anywhere in the chain wins: an error
  // that carries both IdentityMFA and Denied maps to IdentityMFA, and one that carries none of
  // them maps to IdentityLogin.
  for (const Code code :
       {Code::IdentityMFA, Code::InitialPassword, Code::IdentityPassword, Code::Denied}) {
    if (error.is(code)) {
      return code;
    }
  }
  return Code::IdentityLogin;
}

}  // namespace

std::string SignInSettings::defaultIdentityIssuer() {
  return build::kDefaultIdentityIssuer;
}

// A PEM text that the TLS configuration cannot take becomes Code::IdentityLogin, wrapping the TLS
// error.
Result<IssuerClient> issuerClientTrusting(std::string_view pem) {
  net::TLSClientSettings settings;
  settings.added_roots_pem = std::string(pem);
  auto tls = net::TLSClientConfig::create(std::move(settings));
  if (!tls) {
    return fail(Error(Code::IdentityLogin, "the issuer's CA certificates").wrap(tls.error()));
  }
  return IssuerClient{std::move(*tls), {}};
}

Result<IdentityCredential> passwordCredentialForConfig(
    const Context& scope, const std::filesystem::path& config_path, std::string_view account,
    const SecretString& password, const SecretString& code, const SignInSettings& settings) {
  auto config = loadConfig(config_path, settings.trust);
  if (!config) {
    return fail(config.error());
  }
  std::string issuer = config->identity_issuer;
  // settings.default_issuer replaces an empty issuer only when no trust channel is set; with a
  // channel, an empty issuer is passed on as it is.
  if (issuer.empty() && settings.trust.channel.empty()) {
    issuer = settings.default_issuer;
  }
  auto signed_in = loginPasswordOn(scope, settings.clock, issuer, kClientIdentifier, account,
                                   &settings.client, password, code);
  if (!signed_in) {
    const Code code_of_error = mappedCode(signed_in.error());
    // An error whose own code is already the mapped one is returned unchanged; otherwise it is
    // wrapped in the mapped code with that code's text.
    if (signed_in.error().code() == code_of_error) {
      return fail(signed_in.error());
    }
    return fail(Error(code_of_error, std::string(identityErrorText(code_of_error)))
                    .wrap(signed_in.error()));
  }
  IdentityCredential credential;
  credential.account = std::move(signed_in->subject);
  credential.email = std::move(signed_in->email);
  // The credential's password is the access token behind kIdentityTokenPrefix, not the password
  // that was typed.
  credential.password =
      SecretString(std::string(kIdentityTokenPrefix) + signed_in->access_token.view());
  return credential;
}

}  // namespace veraro::identity
