/*
 * Saves the signed-in account into the configuration file and reads back a remembered password. A
 * process-wide mutex serializes the read-modify-write of the file. A stored password is protected
 * through PasswordCrypt under a context made of the endpoint and account, so it opens only for the
 * same pair.
 */
#include "config/login.hpp"

#include <string>

#include "config/secrets.hpp"

namespace veraro {

// A function-local static, so there is one mutex for the process, created on first use. saveLogin
// holds it from the decode to the write.
std::mutex& configurationLock() {
  static std::mutex lock;
  return lock;
}

std::string rememberedPasswordContext(std::string_view endpoint, std::string_view account) {
  std::string context(endpoint);
  // The NUL separator keeps pairs apart: endpoint "a" with account "bc" and endpoint "ab" with
  // account "c" give different contexts.
  context += '\0';
  context += account;
  return context;
}

Status saveLogin(const std::filesystem::path& path, std::string_view account,
                 std::string_view email, const SecretString& password,
                 RememberPassword rememberPassword, PasswordCrypt& crypt) {
  // An identity access token is not a password and is never stored.
  const bool token = password.view().starts_with(kIdentityTokenPrefix);
  const std::string_view secret = token ? std::string_view{} : std::string_view(password.view());
  const bool remember = rememberPassword == RememberPassword::Yes && !token;

  // Held across the decode and the write so that two saves cannot interleave and lose each other's
  // changes.
  std::lock_guard hold(configurationLock());
  auto config = decodeConfigFile(path);
  if (!config) {
    return std::unexpected(config.error());
  }
  config->account = std::string(account);
  config->remember_password = remember;
  // An empty email keeps the stored identity_email.
  if (!email.empty()) {
    config->identity_email = std::string(email);
  }
  config->password_note = std::string(kPasswordNote);
  if (remember) {
    // Asking to remember an empty password fails before anything is written.
    if (secret.empty()) {
      return fail(Code::Auth, "no password to remember");
    }
    // Protected under the stored endpoint and the new account, the same pair that
    // rememberedPassword later uses.
    auto stored = protectPassword(crypt, secret,
                                  rememberedPasswordContext(config->endpoint, config->account));
    if (!stored) {
      return std::unexpected(stored.error());
    }
    config->encrypted_password = std::move(*stored);
  } else {
    // Not remembering, or signing in with a token, clears any earlier stored password.
    config->encrypted_password.clear();
  }
  return writeConfig(path, *config);
}

Status saveIdentityLogin(const std::filesystem::path& path, std::string_view account,
                         std::string_view email, const SecretString& password,
                         RememberPassword remember, PasswordCrypt& crypt) {
  // The check only requires a non-empty address within kMaxEmailBytes that contains '@'.
  if (email.empty() || email.size() > kMaxEmailBytes || email.find('@') == std::string_view::npos) {
    return fail(Code::Auth, "invalid e-mail address");
  }
  return saveLogin(path, account, email, password, remember, crypt);
}

Result<SecretString> rememberedPassword(const Config& config, PasswordCrypt& crypt) {
  // Without a remembered password the result is an empty SecretString, not an error.
  if (!config.remember_password || config.encrypted_password.empty()) {
    return SecretString();
  }
  return unprotectPassword(crypt, config.encrypted_password,
                           rememberedPasswordContext(config.endpoint, config.account));
}

}  // namespace veraro
