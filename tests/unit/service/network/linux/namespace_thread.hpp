#pragma once

// A thread that lives in a network namespace of its own (and, when asked, a
// mount namespace of its own whose mounts never reach the host) and runs the
// jobs it is given there, one at a time. Processes started by a job are born
// in the same namespaces, so `ip` and `cat` see what the job sees. The
// namespaces end with the thread.

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veraro::testing {

class NamespaceThread {
 public:
  enum class Mounts { Shared, Private };

  explicit NamespaceThread(Mounts mounts) : thread_([this, mounts] { serve(mounts); }) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return started_; });
  }
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;
  ~NamespaceThread() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Empty when the namespaces were entered; why not otherwise.
  [[nodiscard]] const std::string& failure() const { return failure_; }
  // The thread's id: `ip link set X netns <tid>` moves a link in.
  [[nodiscard]] pid_t tid() const { return tid_; }

  // Runs `job` in the namespaces and waits for it.
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [this] { return job_ == nullptr; });
  }

 private:
  void serve(Mounts mounts) {
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    const int flags = CLONE_NEWNET | (mounts == Mounts::Private ? CLONE_NEWNS : 0);
    if (::unshare(flags) != 0) {
      failure_ = std::string("unshare: ") + std::strerror(errno);
    } else if (mounts == Mounts::Private &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      failure_ = std::string("mount --make-rslave /: ") + std::strerror(errno);
    }
    std::unique_lock lock(mu_);
    started_ = true;
    changed_.notify_all();
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || job_ != nullptr; });
      if (job_ != nullptr) {
        (*job_)();
        job_ = nullptr;
        changed_.notify_all();
        continue;
      }
      return;
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool started_ = false;
  bool stopping_ = false;
  const std::function<void()>* job_ = nullptr;
  std::string failure_;
  pid_t tid_ = 0;
  std::thread thread_;
};

// Runs a shell command in the calling thread's namespaces; its standard
// output, or none when it failed.
inline std::optional<std::string> shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    out.append(chunk.data(), n);
  }
  if (::pclose(pipe) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace veraro::testing
