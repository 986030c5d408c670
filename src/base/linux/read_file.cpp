#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"

namespace veraro {

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come. Links are followed: a configuration may be a link to its file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return fail(Error::fromErrno("open " + pathText(path), errno));
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(Error::fromErrno("stat " + pathText(path), errno));
  }
  // A FIFO, a socket or a device is no configuration, even when it reads.
  if (!S_ISREG(info.st_mode)) {
    return fail(Error::plain("not a regular file: " + pathText(path)));
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::fromErrno("fcntl " + pathText(path), errno));
  }

  // Read in pieces so that a generous limit costs nothing for a small file;
  // up to limit + 1 tells a longer file from one of exactly `limit`.
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() <= limit) {
    const std::size_t wanted = std::min(buffer.size(), limit - content.size() + 1);
    const ssize_t got = ::read(file.get(), buffer.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error::fromErrno("read " + pathText(path), errno));
    }
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (content.size() > limit) {
    return fail(Error::plain("file too large: " + pathText(path)));
  }
  return content;
}

}  // namespace veraro
