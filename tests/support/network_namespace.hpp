#pragma once

// Linux only. Moves the calling thread into a new, empty network namespace
// for the object's lifetime and back when it is destroyed. Threads and
// processes that the thread starts meanwhile are born inside it, so a test
// can create interfaces, addresses and sockets without touching the host's.
// The namespace goes away with the last descriptor that refers to it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace veraro::testing {

class ThreadNetworkNamespace {
 public:
  ThreadNetworkNamespace() {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) {
      failure_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      ::close(original_);
      original_ = -1;
    }
  }
  ThreadNetworkNamespace(const ThreadNetworkNamespace&) = delete;
  ThreadNetworkNamespace& operator=(const ThreadNetworkNamespace&) = delete;
  ~ThreadNetworkNamespace() {
    if (original_ >= 0) {
      (void)::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
  }

  [[nodiscard]] bool entered() const { return original_ >= 0; }
  // Why the namespace could not be entered; empty when it was.
  [[nodiscard]] const std::string& failure() const { return failure_; }

 private:
  int original_ = -1;
  std::string failure_;
};

}  // namespace veraro::testing
