#pragma once

#include <filesystem>

#include "access/access.hpp"
#include "base/error.hpp"
#include "config/config.hpp"

namespace veraro {

// Reads, decodes, validates and resolves a configuration file and checks it
// against its signed access profile (verified with `trust`). Failure:
// Code::Config, or Code::Trust from the signed-profile check.
Result<Config> loadConfig(const std::filesystem::path& path,
                          const AccessTrust& trust = AccessTrust::fromBuild());

}  // namespace veraro
