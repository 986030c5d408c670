#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace veraro {

// The user SID of a process, as canonical text. Failures are Code::Denied.
Result<std::string> processSID(std::uint32_t pid);

// True only when `pid` is the installed service, running, under the system
// account. On Linux: the process runs as uid 0 from an executable file that
// is owned by root and writable by nobody else. Any failure is false.
bool installedServicePID(std::uint32_t pid);

}  // namespace veraro
