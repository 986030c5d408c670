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
  std::unique_ptr<GatewaySession> client;
  // The validated configuration completed with the account, its devices and
  // the identity e-mail: what the client was built from.
  Config config;
};

// ensureDeviceCredential (under the configuration lock, with env.crypt or
// the platform's protection), then GatewaySession::create on the completed
// configuration. Failures are those of the two steps.
Result<OpenedAccount> openAccount(const Context& ctx, const std::filesystem::path& path,
                                  std::string_view account, const SecretString& password,
                                  ClientEnvironment env = {});

}  // namespace veraro
