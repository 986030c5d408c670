#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace veraro {

// The full path of the running executable.
Result<std::filesystem::path> currentExecutablePath();

}  // namespace veraro
