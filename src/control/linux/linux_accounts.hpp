#pragma once

// Linux accounts seen as Windows SIDs: uid 0 is LocalSystem ("S-1-5-18"),
// uid N is "S-1-5-21-A-B-C-N" with A, B, C fixed per machine (the first three
// 32-bit words of the SHA-256 of /etc/machine-id), and Administrators are
// uid 0 and the members of group sudo, wheel or admin.

#include <sys/types.h>

#include <span>
#include <string>

#include "base/error.hpp"

namespace veraro::linux_accounts {

// The SID of `uid`. Fails (Code::Denied) when the machine id is unreadable.
Result<std::string> sidForUid(uid_t uid);

// True for uid 0 and for a process whose primary or supplementary groups
// include sudo, wheel or admin.
bool isAdministrator(uid_t uid, gid_t gid, std::span<const gid_t> groups);

}  // namespace veraro::linux_accounts
