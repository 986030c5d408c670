/*
 * Finds the running program's file by reading the /proc/self/exe link, doubling a buffer from 256
 * bytes until the target fits.
 */
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/process.hpp"

namespace veraro {

Result<std::filesystem::path> currentExecutablePath() {
  // readlink does not say whether it truncated, so grow until it fits.
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return std::unexpected(Error::fromErrno("readlink /proc/self/exe", errno));
    }
    // Only a result shorter than the buffer is known to be whole: 256 bytes read into 256 may be
    // truncated, so the next try uses 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    // The last try is made with a 1 MiB buffer; a path that fills it is refused rather than
    // doubled again.
    if (buffer.size() >= (std::size_t{1} << 20)) {
      return std::unexpected(Error::plain("executable path too long"));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace veraro
