#pragma once

// Linux accounts seen as Windows SIDs: uid 0 is LocalSystem ("S-1-5-18"),
// uid N is "S-1-5-21-A-B-C-N" with A, B, C fixed per machine (the first three
// 32-bit words of the SHA-256 of /etc/machine-id), and Administrators are
// uid 0 and the members of group sudo, wheel or admin.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace veraro::linux_accounts {

// The SID of `uid`. Fails (Code::Denied) when the machine id is unreadable.
Result<std::string> sidForUid(uid_t uid);

// True for uid 0 and for a process whose primary or supplementary groups
// include sudo, wheel or admin.
bool isAdministrator(uid_t uid, gid_t gid, std::span<const gid_t> groups);

// A process held by a pidfd, with what was known of it when the pidfd was
// taken.
struct PeerProcess {
  int pidfd = -1;                // refers to the process; not owned
  pid_t pid = 0;                 // its number in this process's pid namespace
  uid_t uid = 0;                 // its effective uid as the kernel recorded it
  std::uint64_t start_time = 0;  // processStartTime, read once the pidfd was held
};

// Field 22 of <proc>/<pid>/stat: when the process started, in clock ticks
// after boot. With the pid it names one process for the life of the system.
Result<std::uint64_t> processStartTime(pid_t pid, const std::string& proc = "/proc");

// True only when `peer` is the installed service: it runs as uid 0 (real and
// effective, as recorded) from a regular file owned by root and writable by
// nobody else, and it is still the process the pidfd holds, with the same
// start time and uid, after everything was read from `proc` by its number.
// The executable is judged through <pid>/exe; callers that may not follow
// that link (only root may, for a root process) fall back to the absolute
// program path in <pid>/cmdline, which the process itself can rewrite. Any
// failure is false.
bool installedServiceProcess(const PeerProcess& peer, const std::string& proc = "/proc");

}  // namespace veraro::linux_accounts
