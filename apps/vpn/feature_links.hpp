#pragma once

// The desktop's seams over identity sign-in, the client updater and the
// local proxy's process gate of this build.

#include <memory>

#include "desktop/desktop_seams.hpp"
#include "desktop/load_job.hpp"

namespace veraro::desktop {

// Sign-in at the configuration's identity issuer, whose TLS certificate is
// verified against the system trust store.
PasswordLogin identitySignIn();

// The updater of the configuration, over its gateway session, in the user's
// update directory.
UpdaterFactory clientUpdaters();

// The process grants of the local proxy.
std::shared_ptr<ProcessGate> processGate();

// Starts the local proxy on a client of the load, enrollment or route job,
// for the grants of processGate().
StartProxy proxyStarter();

}  // namespace veraro::desktop
