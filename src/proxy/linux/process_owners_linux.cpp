// The process gate's questions answered from /proc: the socket inode of the
// client's end from /proc/net/tcp{,6}, the process holding it from
// /proc/<pid>/fd, its start time from /proc/<pid>/stat and its image from
// /proc/<pid>/exe.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "proxy/linux/proc_tcp.hpp"
#include "proxy/process_gate.hpp"
#include "proxy/tcp_owner_table.hpp"

namespace veraro {
namespace {

// 1601-01-01 to 1970-01-01 in 100-nanosecond units.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kMaxCachedOwners = 1024;

std::optional<std::uint32_t> pidOf(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::string> readLinkAt(int dir, const char* name) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The boot time in 100-nanosecond units after 1601, read once: the kernel
// derives it from the wall clock, so reading it again could move every
// process's creation time when the clock is set.
std::optional<std::uint64_t> bootFileTime() {
  static const std::optional<std::uint64_t> boot = []() -> std::optional<std::uint64_t> {
    auto stat = readFileLimited("/proc/stat", 1 << 20);
    if (!stat) {
      return std::nullopt;
    }
    const std::size_t at = stat->find("\nbtime ");
    if (at == std::string::npos) {
      return std::nullopt;
    }
    std::uint64_t seconds = 0;
    const char* first = stat->data() + at + 7;
    const auto [end, ec] = std::from_chars(first, stat->data() + stat->size(), seconds);
    if (ec != std::errc{} || end == first) {
      return std::nullopt;
    }
    return kUnixEpochAsFileTime + seconds * 10000000ULL;
  }();
  return boot;
}

class LinuxProcessOwners final : public ProcessOwners {
 public:
  Result<std::uint32_t> socketOwner(const LocalConnection& connection) override {
    if (auto loopback = requireLoopback(connection); !loopback) {
      return fail(loopback.error());
    }
    const auto inode = socketInode(connection);
    if (!inode) {
      return fail(Code::Denied, "no socket of this machine is " + connection.remote.text());
    }
    if (auto known = cachedHolder(*inode)) {
      return *known;
    }
    return scanHolders(*inode);
  }

  Result<ProcessGrant> inspectProcess(std::uint32_t pid) override {
    if (pid == 0) {
      return fail(Code::Denied, "process 0");
    }
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = readFileLimited(dir + "/stat", kStatLimit);
    if (!stat) {
      return fail(Error(Code::Denied, "process " + std::to_string(pid)).wrap(stat.error()));
    }
    const auto ticks = processStartTicks(*stat);
    const auto boot = bootFileTime();
    const long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || per_second <= 0) {
      return fail(Code::Denied, "process " + std::to_string(pid) + " has ended");
    }
    auto image = readLinkAt(AT_FDCWD, (dir + "/exe").c_str());
    if (!image || image->empty()) {
      return fail(Code::Denied, "the image of process " + std::to_string(pid) + " is unknown");
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (image->ends_with(kDeleted)) {
      image->resize(image->size() - kDeleted.size());
    }
    ProcessGrant grant;
    grant.pid = pid;
    const auto hz = static_cast<std::uint64_t>(per_second);
    grant.created = *boot + (*ticks / hz) * 10000000ULL + (*ticks % hz) * 10000000ULL / hz;
    grant.name = std::filesystem::path(*image).filename().string();
    return grant;
  }

 private:
  static std::optional<std::uint64_t> socketInode(const LocalConnection& connection) {
    // An IPv4 client may hold an IPv6 socket (IPv4-mapped); such sockets are
    // listed in the IPv6 table.
    const bool v4 = tcpTableFamily(connection) == TcpTableFamily::V4;
    if (v4) {
      if (auto table = readFileLimited("/proc/net/tcp", kMaxTcpTableSize)) {
        if (auto inode = findSocketInode(*table, TcpTableFamily::V4, connection)) {
          return inode;
        }
      }
    }
    if (auto table = readFileLimited("/proc/net/tcp6", kMaxTcpTableSize)) {
      return findSocketInode(*table, TcpTableFamily::V6, connection);
    }
    return std::nullopt;
  }

  static std::string socketLink(std::uint64_t inode) {
    return "socket:[" + std::to_string(inode) + "]";
  }

  // The process found for `inode` before, when it still holds the socket
  // under the same descriptor: one link read instead of a walk of /proc.
  std::optional<std::uint32_t> cachedHolder(std::uint64_t inode) {
    Holder holder;
    {
      std::lock_guard lock(mu_);
      const auto found = holders_.find(inode);
      if (found == holders_.end()) {
        return std::nullopt;
      }
      holder = found->second;
    }
    const std::string path = "/proc/" + std::to_string(holder.pid) + "/fd/" + holder.fd;
    if (readLinkAt(AT_FDCWD, path.c_str()) == socketLink(inode)) {
      return holder.pid;
    }
    std::lock_guard lock(mu_);
    holders_.erase(inode);
    return std::nullopt;
  }

  // Walks every process's descriptors. The socket must be held by exactly
  // one process: when a second one holds it too (inherited, or passed on),
  // the owner would be a guess, and the connection is refused.
  Result<std::uint32_t> scanHolders(std::uint64_t inode) {
    const std::string wanted = socketLink(inode);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
      return fail(
          Error(Code::Denied, "list processes").wrap(Error::fromErrno("opendir /proc", errno)));
    }
    std::set<std::uint32_t> pids;
    Holder first;
    while (const dirent* entry = ::readdir(proc)) {
      const auto pid = pidOf(entry->d_name);
      if (!pid) {
        continue;
      }
      const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
      UniqueFd dir(::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (dir.get() < 0) {
        continue;  // gone, or not ours to look at
      }
      DIR* fds = ::fdopendir(dir.get());
      if (fds == nullptr) {
        continue;
      }
      (void)dir.release();  // closedir closes it
      while (const dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') {
          continue;
        }
        if (readLinkAt(::dirfd(fds), fd->d_name) == wanted) {
          if (pids.empty()) {
            first = Holder{*pid, fd->d_name};
          }
          pids.insert(*pid);
          break;
        }
      }
      ::closedir(fds);
    }
    ::closedir(proc);
    if (pids.empty()) {
      return fail(Code::Denied, "no process holds socket " + std::to_string(inode));
    }
    if (pids.size() > 1) {
      return fail(Code::Denied,
                  "socket " + std::to_string(inode) + " is held by more than one process");
    }
    std::lock_guard lock(mu_);
    if (holders_.size() >= kMaxCachedOwners) {
      holders_.clear();
    }
    holders_[inode] = first;
    return first.pid;
  }

  struct Holder {
    std::uint32_t pid = 0;
    std::string fd;
  };
  std::mutex mu_;  // guards holders_
  std::map<std::uint64_t, Holder> holders_;
};

}  // namespace

std::shared_ptr<ProcessOwners> systemProcessOwners() {
  static const std::shared_ptr<ProcessOwners> owners = std::make_shared<LinuxProcessOwners>();
  return owners;
}

}  // namespace veraro
