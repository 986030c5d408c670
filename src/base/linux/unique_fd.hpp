#pragma once

// A file descriptor that closes itself. The close is never retried: on Linux
// the descriptor is released even when close(2) reports EINTR, and a second
// close could hit a descriptor another thread has opened since.

#include <unistd.h>

#include <utility>

namespace veraro {

class UniqueFd {
 public:
  // Takes `fd`; a negative value holds nothing.
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor; negative when none is held.
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace veraro
