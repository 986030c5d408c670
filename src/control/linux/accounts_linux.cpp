// Accounts, SIDs and the installed-service check on Linux.

#include <grp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// The "Uid:" line of /proc/<pid>/status: real, effective, saved, file system.
Result<std::array<uid_t, 4>> processUids(std::uint32_t pid) {
  auto status = readSmallFile("/proc/" + std::to_string(pid) + "/status");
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

}  // namespace linux_accounts

Result<std::string> processSID(std::uint32_t pid) {
  auto uids = processUids(pid);
  if (!uids) {
    return fail(
        Error(Code::Denied, "read the user of process " + std::to_string(pid)).wrap(uids.error()));
  }
  return linux_accounts::sidForUid((*uids)[1]);
}

bool installedServicePID(std::uint32_t pid) {
  if (pid == 0) {
    return false;
  }
  auto uids = processUids(pid);
  if (!uids || (*uids)[0] != 0 || (*uids)[1] != 0) {
    return false;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info {};
  if (::stat((proc + "/exe").c_str(), &info) == 0) {
    return rootOnlyFile(info);
  }
  if (errno != EACCES && errno != EPERM) {
    return false;
  }
  // Only root may follow another account's executable link. Other callers
  // check the absolute program path the service was started with.
  auto cmdline = readSmallFile(proc + "/cmdline");
  if (!cmdline) {
    return false;
  }
  const std::string program = cmdline->substr(0, cmdline->find('\0'));
  return program.starts_with('/') && ::stat(program.c_str(), &info) == 0 && rootOnlyFile(info);
}

}  // namespace veraro
