/*
 * Creates the update download's owner-only directories and its package file with POSIX calls, and
 * wraps the file descriptor in the move-only PackageFile. A package is made by createNew, filled
 * through write, then finish syncs and closes it. Whatever descriptor finish has not taken is
 * closed by the destructor or by move assignment, so each descriptor is closed once.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/random.hpp"
#include "update/package_file.hpp"

namespace veraro {

Status createPrivateDirectories(const std::filesystem::path& dir) {
  std::error_code ec;
  // The check on parent_path() != dir stops at a root such as "/", whose parent is itself. Parents
  // come from create_directories with the default mode; only `dir` gets 0700.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) {
      return fail(Error::fromErrno("create " + pathText(dir.parent_path()), ec.value()));
    }
  }
  // EEXIST counts as success, so a directory that already exists keeps whatever mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno("create " + pathText(dir), errno));
  }
  return {};
}

Result<std::filesystem::path> createPrivateTempDirectory(const std::filesystem::path& parent,
                                                         std::string_view prefix) {
  // Each attempt draws a fresh random suffix. A name that already exists (EEXIST) tries again, and
  // any other mkdir error ends the loop at once. After eight collisions the call fails.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) {
      return fail(suffix.error());
    }
    auto path = parent / (std::string(prefix) + *suffix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      return path;
    }
    if (errno != EEXIST) {
      return fail(Error::fromErrno("create " + pathText(path), errno));
    }
  }
  return fail(Error::plain("no free temporary name in " + pathText(parent)));
}

Result<PackageFile> PackageFile::createNew(const std::filesystem::path& path) {
  // O_CREAT with O_EXCL fails on any existing name, and O_NOFOLLOW refuses a symbolic link.
  // O_CLOEXEC keeps the descriptor out of processes started later.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    return fail(Error::fromErrno("create " + pathText(path), errno));
  }
  // The mode is exact whatever the umask.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    // errno is saved first because close() may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("chmod " + pathText(path), err));
  }
  return PackageFile(fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept : native_(other.native_) {
  // At -1 the moved-from object's destructor and close() do nothing.
  other.native_ = -1;
}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // Without the self-move guard, close() would shut the descriptor and this object would keep its
  // stale number.
  if (this != &other) {
    close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

PackageFile::~PackageFile() {
  close();
}

void PackageFile::close() {
  if (native_ >= 0) {
    ::close(static_cast<int>(native_));
    native_ = -1;
  }
}

Status PackageFile::write(std::span<const std::uint8_t> bytes) {
  if (native_ < 0) {
    return fail(Error::plain("write: the package file is closed"));
  }
  while (!bytes.empty()) {
    // A short write moves the span past the n bytes written and loops. EINTR retries. A return of
    // 0 is reported as EIO so the loop cannot spin.
    const ssize_t n = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return fail(Error::fromErrno("write the package", n < 0 ? errno : EIO));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Status PackageFile::finish() {
  if (native_ < 0) {
    return fail(Error::plain("finish: the package file is closed"));
  }
  const int fd = static_cast<int>(native_);
  // native_ is cleared before fsync and close, so the destructor never closes this descriptor a
  // second time, even when either call fails.
  native_ = -1;
  const bool synced = ::fsync(fd) == 0;
  // The fsync error is captured before close() can change errno. A close failure is reported ahead
  // of a sync failure.
  const int sync_err = errno;
  if (::close(fd) != 0) {
    return fail(Error::fromErrno("close the package", errno));
  }
  if (!synced) {
    return fail(Error::fromErrno("flush the package", sync_err));
  }
  return {};
}

}  // namespace veraro
