#pragma once

// The executable's load job: the verified desktop configuration, a gateway
// client for it, the client updater and the remembered password.

#include <filesystem>
#include <functional>
#include <memory>

#include "config/password_crypt.hpp"
#include "desktop/desktop_seams.hpp"
#include "gateway/gateway_session.hpp"

namespace veraro::desktop {

// Makes the updater for a loaded configuration and its gateway session
// (which the updater may keep); empty when this build has none.
using UpdaterFactory = std::function<Result<std::shared_ptr<Updater>>(
    const Context& ctx, const Config& config, std::shared_ptr<GatewaySession> session)>;

LoadJob makeLoadJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters = {});

// Proxy mode's enrollment: openAccount, then the updater of the new client.
OpenAccountJob makeOpenAccountJob(std::shared_ptr<PasswordCrypt> crypt,
                                  UpdaterFactory updaters = {});

// Proxy mode's route choice: a client and updater for a route's
// configuration.
NewClientJob makeNewClientJob(std::shared_ptr<PasswordCrypt> crypt, UpdaterFactory updaters = {});

// The gateway session behind a client made by these jobs; null for any
// other client.
std::shared_ptr<GatewaySession> gatewaySessionOf(GatewayClient& client);

}  // namespace veraro::desktop
