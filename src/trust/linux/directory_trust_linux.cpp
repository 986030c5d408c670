// The directory trust check through owners and mode bits, and the lock file
// as an exclusive flock.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {
namespace {

Error refused(const std::string& path, std::string_view why) {
  return Error(Code::Denied, "directory trust: " + path + ": " + std::string(why));
}

// An absolute path with empty and "." elements dropped and no trailing
// slash. A ".." element is refused rather than cleaned away: the kernel
// takes ".." after a symbolic link to the link target's parent, which is not
// the element a textual clean would leave.
std::optional<std::string> cleanAbsolute(const std::string& dir) {
  if (!dir.starts_with('/')) {
    return std::nullopt;
  }
  std::string clean;
  std::size_t start = 1;
  while (start <= dir.size()) {
    std::size_t end = dir.find('/', start);
    if (end == std::string::npos) {
      end = dir.size();
    }
    const std::string_view element = std::string_view(dir).substr(start, end - start);
    if (element == "..") {
      return std::nullopt;
    }
    if (!element.empty() && element != ".") {
      clean += '/';
      clean += element;
    }
    start = end + 1;
  }
  return clean.empty() ? "/" : clean;
}

std::string parentOf(const std::string& clean) {
  const std::size_t last = clean.rfind('/');
  return last == 0 ? "/" : clean.substr(0, last);
}

// With a POSIX access list the group bits are the list's mask: they may
// grant write to named users and groups, not only to the owning group.
bool hasAccessList(const std::string& path) {
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) {
    return true;
  }
  return errno != ENODATA && errno != ENOTSUP;
}

// The checked directory itself, or one of the directories above it.
enum class Place : std::uint8_t { Checked, Above };

Status checkElement(const std::string& path, Place place) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail(refused(path, "file information"));
  }
  if (S_ISLNK(info.st_mode)) {
    return fail(refused(path, "a symbolic link"));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(refused(path, "not a directory"));
  }
  if (info.st_uid != 0) {
    return fail(refused(path, "owner uid " + std::to_string(info.st_uid) + " is not root"));
  }
  const bool group_write = (info.st_mode & S_IWGRP) != 0;
  const bool other_write = (info.st_mode & S_IWOTH) != 0;
  if (place == Place::Checked) {
    // Adding entries to the checked directory itself counts as writing it;
    // root's own group may.
    if (other_write) {
      return fail(refused(path, "writable by others"));
    }
    if (group_write && (info.st_gid != 0 || hasAccessList(path))) {
      return fail(refused(path, "writable by group " + std::to_string(info.st_gid)));
    }
    return {};
  }
  // Above it, only renaming or removing what lies below matters, which the
  // sticky bit keeps to the owners of the entries.
  if ((group_write || other_write) && (info.st_mode & S_ISVTX) == 0) {
    return fail(refused(path, "writable by others without the sticky bit"));
  }
  return {};
}

Error lockError(Code code, const std::filesystem::path& path, std::string_view step) {
  return Error(code, "update lock: " + pathText(path) + ": " + std::string(step));
}

}  // namespace

Status validateServiceDirectory(const std::filesystem::path& dir) {
  const auto clean = cleanAbsolute(dir.native());
  if (!clean) {
    return fail(refused(dir.native(), "not an absolute path without \"..\""));
  }
  std::string element = *clean;
  for (Place place = Place::Checked;; place = Place::Above) {
    if (auto status = checkElement(element, place); !status) {
      return status;
    }
    if (element == "/") {
      return {};
    }
    element = parentOf(element);
  }
}

void UpdateLock::close() {
  if (native_ != kNone) {
    ::close(static_cast<int>(native_));
    native_ = kNone;
  }
}

Result<UpdateLock> lockUpdateDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "update.lock";
  // O_NOFOLLOW: a symbolic link at the name fails the open (ELOOP) instead
  // of locking, or creating, whatever it points to.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(lockError(Code::Recovery, path, "open"));
  }
  UpdateLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail(lockError(Code::Recovery, path, "file information"));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(lockError(Code::Recovery, path, "not a plain file"));
  }
  // flock belongs to the open file description: a second open, in this
  // process or another, conflicts until this descriptor is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(lockError(Code::UpdateBusy, path, "held by another holder"));
    }
    return fail(lockError(Code::Recovery, path, "lock"));
  }
  return lock;
}

}  // namespace veraro
