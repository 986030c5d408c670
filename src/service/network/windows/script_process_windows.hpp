#pragma once

#include <memory>

#include "service/network/script_process.hpp"

namespace veraro {

// The system's process runner (Windows only): CreateProcessW without a
// window, piped standard streams.
std::unique_ptr<ScriptProcess> makeSystemScriptProcess();

}  // namespace veraro
