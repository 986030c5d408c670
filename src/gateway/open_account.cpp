#include "gateway/open_account.hpp"

#include <mutex>
#include <utility>

#include "config/login.hpp"
#include "config/password_crypt.hpp"
#include "gateway/enrollment.hpp"

namespace veraro {

Result<OpenedAccount> openAccount(const Context& ctx, const std::filesystem::path& path,
                                  std::string_view account, const SecretString& password,
                                  ClientEnvironment env) {
  if (!env.crypt) {
    env.crypt = makeSystemPasswordCrypt();
  }
  // Held until the client is built, so that the configuration it is built
  // from is still the one in the file.
  std::unique_lock lock(configurationLock());
  auto config = ensureDeviceCredential(lock, ctx, path, account, password, *env.crypt, env.trust);
  if (!config) {
    return std::unexpected(config.error());
  }
  auto client = GatewaySession::create(*config, std::move(env));
  return OpenedAccount{std::move(client), std::move(*config)};
}

}  // namespace veraro
