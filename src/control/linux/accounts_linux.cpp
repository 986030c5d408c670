// Accounts, SIDs and the installed-service check on Linux.

#include <grp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "control/accounts.hpp"
#include "control/linux/linux_accounts.hpp"

namespace veraro {
namespace {

constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr const char* kLocalSystemSID = "S-1-5-18";

Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(Error::fromErrno("open " + path, errno));
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    if (text.size() > (1u << 16)) {
      return fail(Error::plain(path + " too large"));
    }
  }
  return text;
}

std::string processDirectory(const std::string& proc, pid_t pid) {
  return proc + "/" + std::to_string(pid);
}

// The "Uid:" line of <proc>/<pid>/status: real, effective, saved, file system.
Result<std::array<uid_t, 4>> processUids(pid_t pid, const std::string& proc = "/proc") {
  auto status = readSmallFile(processDirectory(proc, pid) + "/status");
  if (!status) {
    return fail(status.error());
  }
  std::istringstream lines(*status);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("Uid:")) {
      continue;
    }
    std::istringstream fields(line.substr(4));
    std::array<uid_t, 4> uids{};
    for (uid_t& uid : uids) {
      unsigned long value = 0;
      if (!(fields >> value)) {
        return fail(Error::plain("malformed Uid line"));
      }
      uid = static_cast<uid_t>(value);
    }
    return uids;
  }
  return fail(Error::plain("no Uid line"));
}

// A regular file owned by root that only root can write.
bool rootOnlyFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool runsAs(pid_t pid, const std::string& proc, uid_t uid) {
  auto uids = processUids(pid, proc);
  return uids && (*uids)[0] == uid && (*uids)[1] == uid;
}

// Whether the process runs a root-only program. Following another
// account's executable link needs ptrace access, which only root has over a
// root process. Other callers have nothing the process cannot rewrite that
// names its program (comm and the command line are its own to set; maps and
// auxv need ptrace access too), so they check the absolute program path of
// the command line: this shows only that a root process claims a root-only
// program.
bool runsRootOnlyProgram(const std::string& directory) {
  struct stat info {};
  if (::stat((directory + "/exe").c_str(), &info) == 0) {
    return rootOnlyFile(info);
  }
  if (errno != EACCES && errno != EPERM) {
    return false;
  }
  auto cmdline = readSmallFile(directory + "/cmdline");
  if (!cmdline) {
    return false;
  }
  const std::string program = cmdline->substr(0, cmdline->find('\0'));
  return program.starts_with('/') && ::stat(program.c_str(), &info) == 0 && rootOnlyFile(info);
}

// A pidfd becomes readable when its process has exited; a failed poll counts
// as exited too.
bool hasExited(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  int count = 0;
  while ((count = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  return count != 0;
}

}  // namespace

namespace linux_accounts {

Result<std::string> sidForUid(uid_t uid) {
  if (uid == 0) {
    return std::string(kLocalSystemSID);
  }
  auto machine = readSmallFile(kMachineIdPath);
  if (!machine) {
    return fail(Error(Code::Denied, "read the machine id").wrap(machine.error()));
  }
  std::string id = *machine;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) {
    id.pop_back();
  }
  if (id.empty()) {
    return fail(Code::Denied, "the machine id is empty");
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(id.data()), id.size(), digest.data());
  std::string sid = "S-1-5-21";
  for (std::size_t word = 0; word < 3; ++word) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value = (value << 8) | digest[word * 4 + i];
    }
    sid += "-" + std::to_string(value);
  }
  sid += "-" + std::to_string(uid);
  return sid;
}

bool isAdministrator(uid_t uid, gid_t gid, std::span<const gid_t> groups) {
  if (uid == 0) {
    return true;
  }
  for (const char* name : {"sudo", "wheel", "admin"}) {
    std::array<char, 4096> buffer{};
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      continue;
    }
    if (found->gr_gid == gid ||
        std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end()) {
      return true;
    }
  }
  return false;
}

Result<std::uint64_t> processStartTime(pid_t pid, const std::string& proc) {
  auto stat = readSmallFile(processDirectory(proc, pid) + "/stat");
  if (!stat) {
    return fail(stat.error());
  }
  // The command name in parentheses may hold anything; the fields after its
  // last ")" start with field 3.
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) {
    return fail(Error::plain("malformed process stat"));
  }
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) {
      return fail(Error::plain("malformed process stat"));
    }
  }
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (error != std::errc() || end != field.data() + field.size()) {
    return fail(Error::plain("malformed process start time"));
  }
  return start;
}

bool installedServiceProcess(const PeerProcess& peer, const std::string& proc) {
  if (peer.pidfd < 0 || peer.pid <= 0 || peer.uid != 0 || hasExited(peer.pidfd)) {
    return false;
  }
  const std::string directory = processDirectory(proc, peer.pid);
  if (!runsAs(peer.pid, proc, peer.uid) || !runsRootOnlyProgram(directory)) {
    return false;
  }
  // Everything above was read by number. While the pidfd's process has not
  // exited its number cannot name another, and the same start time and uid
  // confirm the reads were of it.
  auto start = processStartTime(peer.pid, proc);
  return start && *start == peer.start_time && runsAs(peer.pid, proc, peer.uid) &&
         !hasExited(peer.pidfd);
}

}  // namespace linux_accounts

Result<std::string> processSID(std::uint32_t pid) {
  auto uids = processUids(static_cast<pid_t>(pid));
  if (!uids) {
    return fail(
        Error(Code::Denied, "read the user of process " + std::to_string(pid)).wrap(uids.error()));
  }
  return linux_accounts::sidForUid((*uids)[1]);
}

bool installedServicePID(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  const auto id = static_cast<pid_t>(pid);
  const int pidfd = ::pidfd_open(id, 0);
  if (pidfd < 0) {
    return false;
  }
  auto start = linux_accounts::processStartTime(id);
  auto uids = processUids(id);
  const bool installed = start && uids &&
                         linux_accounts::installedServiceProcess(
                             {.pidfd = pidfd, .pid = id, .uid = (*uids)[1], .start_time = *start});
  ::close(pidfd);
  return installed;
}

}  // namespace veraro
