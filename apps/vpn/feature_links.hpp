#pragma once

// The desktop's seams over the client updater and the local proxy's process
// gate of this build.

#include <memory>

#include "desktop/desktop_seams.hpp"
#include "desktop/load_job.hpp"

namespace veraro::desktop {

// The updater of the configuration, over its gateway session, in the user's
// update directory.
UpdaterFactory clientUpdaters();

// The process grants of the local proxy.
std::shared_ptr<ProcessGate> processGate();

}  // namespace veraro::desktop
