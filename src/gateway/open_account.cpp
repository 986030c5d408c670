#include "gateway/open_account.hpp"

#include <utility>

#include "gateway/enrollment.hpp"
#include "config/password_crypt.hpp"

namespace veraro {

Result<OpenedAccount> openAccount(const Context& ctx, const std::filesystem::path& path,
                                  std::string_view account, const SecretString& password,
                                  ClientEnvironment env) {
  if (!env.crypt) {
    env.crypt = makeSystemPasswordCrypt();
  }
  auto config = ensureDeviceCredential(ctx, path, account, password, *env.crypt);
  if (!config) {
    return std::unexpected(config.error());
  }
  auto client = GatewaySession::create(*config, std::move(env));
  if (!client) {
    return std::unexpected(client.error());
  }
  return OpenedAccount{std::move(*client), std::move(*config)};
}

}  // namespace veraro
