#include "base/linux/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.hpp"

namespace veraro {

namespace {

// Closes the descriptor and removes the temporary name unless released.
class TempFile {
 public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  int fd() const { return fd_; }
  // Closes the descriptor; returns the errno of a failed close, else 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }
  // The name now belongs to the target; nothing to remove any more.
  void release() { path_.clear(); }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Status syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::fromErrno("open " + pathText(directory), errno));
  }
  const int synced = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (synced != 0) {
    return fail(Error::fromErrno("fsync " + pathText(directory), sync_errno));
  }
  return {};
}

Result<Replaced> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                             const ReplaceOptions& options) {
  return replaceFile(path, bytes, options, syncDirectory);
}

Result<Replaced> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                             const ReplaceOptions& options, const DirectorySync& sync) {
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  auto suffix = randomHex(8);
  if (!suffix) {
    return fail(suffix.error());
  }
  const std::filesystem::path temp_path =
      directory / (std::string(options.temp_prefix) + *suffix + ".tmp");
  const auto mode = static_cast<mode_t>(options.perms & std::filesystem::perms::mask);

  const int fd = ::open(temp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    return fail(Error::fromErrno("create " + pathText(temp_path), errno));
  }
  TempFile temp(fd, temp_path);

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (result < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::fromErrno("write " + pathText(temp_path), errno));
    }
    written += static_cast<std::size_t>(result);
  }
  if (::fsync(temp.fd()) != 0) {
    return fail(Error::fromErrno("fsync " + pathText(temp_path), errno));
  }
  if (const int close_errno = temp.close(); close_errno != 0) {
    return fail(Error::fromErrno("close " + pathText(temp_path), close_errno));
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return fail(Error::fromErrno("rename " + pathText(path), errno));
  }
  temp.release();
  // Without this the rename itself may be lost on a crash. Its failure does
  // not undo the rename, so it is no failure of the replace; the sync is not
  // tried again either, as a second fsync may report success for what the
  // first one lost.
  Replaced replaced;
  if (auto synced = sync(directory); !synced) {
    replaced.not_durable = std::move(synced.error());
  }
  return replaced;
}

}  // namespace veraro
