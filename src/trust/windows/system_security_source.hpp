#pragma once

#include <memory>

#include "trust/security_source.hpp"

namespace veraro {

// The system's answers for the directory trust rule: file attributes,
// GetNamedSecurityInfoW and GetVolumeNameForVolumeMountPointW.
std::unique_ptr<SecuritySource> makeSystemSecuritySource();

}  // namespace veraro
