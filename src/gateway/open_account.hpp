#pragma once

// The entry point that signs an account in with a configuration file: its
// device credential made current, then the gateway client built on it.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/config.hpp"
#include "gateway/gateway_session.hpp"

namespace veraro {

struct OpenedAccount {
  // The client built on `config`, or why building it failed.
  Result<std::unique_ptr<GatewaySession>> client;
  // The validated configuration completed with the account, its devices and
  // the identity e-mail: what the client was built from (or failed to be).
  Config config;
};

// ensureDeviceCredential (with env.crypt or the platform's protection, and
// env.trust), then GatewaySession::create on the completed configuration, all under
// the configuration lock. A failure of the first step is the result's error;
// once the credential is current the configuration is returned, with the
// client or the failure to build it.
Result<OpenedAccount> openAccount(const Context& ctx, const std::filesystem::path& path,
                                  std::string_view account, const SecretString& password,
                                  ClientEnvironment env = {});

}  // namespace veraro
