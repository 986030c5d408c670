// The state directory and the journal looked at with lstat and O_NOFOLLOW.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "service/journal/journal_files.hpp"

namespace veraro {

namespace {

Error journalFileError(const std::filesystem::path& path, std::string_view what) {
  return Error(Code::NetworkRecovery,
               "network journal: " + pathText(path) + ": " + std::string(what));
}

}  // namespace

Status checkStateDirectory(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return fail(journalFileError(dir, "state directory").wrap(Error::fromErrno("lstat", errno)));
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(journalFileError(dir, "state directory is not a directory"));
  }
  return {};
}

Result<std::optional<std::string>> readJournalFile(const std::filesystem::path& path,
                                                   std::size_t limit) {
  // O_NOFOLLOW: a link at the name fails (ELOOP) instead of being read.
  // O_NONBLOCK: a FIFO planted at the name must not hold the start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int open_errno = errno;
    if (open_errno == ENOENT) {
      return std::optional<std::string>();
    }
    if (open_errno == ELOOP) {
      return fail(journalFileError(path, "a link, not a regular file"));
    }
    return fail(journalFileError(path, "open").wrap(Error::fromErrno("open", open_errno)));
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(journalFileError(path, "stat").wrap(Error::fromErrno("fstat", errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(journalFileError(path, "not a regular file"));
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return fail(journalFileError(path, "larger than " + std::to_string(limit) + " bytes"));
  }
  // Up to limit + 1 bytes, in case the file grew after the check.
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() <= limit) {
    const std::size_t wanted = std::min(buffer.size(), limit - content.size() + 1);
    const ssize_t got = ::read(file.get(), buffer.data(), wanted);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(journalFileError(path, "read").wrap(Error::fromErrno("read", errno)));
    }
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (content.size() > limit) {
    return fail(journalFileError(path, "larger than " + std::to_string(limit) + " bytes"));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace veraro
