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

}  // namespace veraro::desktop
