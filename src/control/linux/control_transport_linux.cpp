// The control endpoint on Linux: an abstract unix stream socket. The first
// bind of the name wins, like the first instance of a named pipe, and both
// ends learn who the other is from the kernel's peer credentials.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "base/linux/unique_fd.hpp"
#include "control/control_transport.hpp"
#include "control/linux/linux_accounts.hpp"

// Linux 6.5 and later; older C library headers lack the name.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace veraro {
namespace {

// Clients beyond the one being served wait here, as clients of a busy pipe
// wait and retry.
constexpr int kBacklog = 8;

std::pair<sockaddr_un, socklen_t> endpointAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract name: a leading NUL, then the name without a terminator.
  std::memcpy(address.sun_path + 1, kControlEndpointName.data(), kControlEndpointName.size());
  return {address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                          kControlEndpointName.size())};
}

// Waits until `fd` is ready for `events` or `ctx` ends (its error). The
// context's cancellation wakes the wait through an eventfd at once.
Status waitReady(const Context& ctx, int fd, short events) {
  if (auto cause = ctx.err()) {
    return fail(*cause);
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return fail(Error::fromErrno("eventfd", errno));
  }
  const int wake_fd = wake.get();
  Context::Registration registration = ctx.onCancel([wake_fd] {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });
  std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{wake_fd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return fail(Error::fromErrno("poll", errno));
    }
    break;
  }
  if (auto cause = ctx.err()) {
    return fail(*cause);
  }
  return {};
}

Result<ucred> peerCred(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    return fail(
        Error(Code::Denied, "peer credentials").wrap(Error::fromErrno("SO_PEERCRED", errno)));
  }
  return cred;
}

// A pidfd for the process the kernel recorded as the peer. SO_PEERPIDFD
// yields that very process even when its number has been reused since;
// kernels without it (ENOPROTOOPT) get a pidfd opened by number at once,
// which is as good only when the number was not reused before.
UniqueFd peerPidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    UniqueFd held(pidfd);
    return size == sizeof pidfd ? std::move(held) : UniqueFd();
  }
  if (errno != ENOPROTOOPT) {
    return UniqueFd();  // the peer is gone, or the kernel refused
  }
  return UniqueFd(::pidfd_open(pid, 0));
}

// The supplementary groups the peer had when it connected.
Result<std::vector<gid_t>> peerGroups(int fd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || groups.size() >= 65536) {
      return fail(
          Error(Code::Denied, "peer groups").wrap(Error::fromErrno("SO_PEERGROUPS", errno)));
    }
    groups.resize(std::max<std::size_t>(groups.size() * 2, size / sizeof(gid_t)));
  }
}

class SocketStream {
 public:
  explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) {
    if (buffer.empty()) {
      return std::size_t{0};
    }
    for (;;) {
      if (auto cause = ctx.err()) {
        return fail(*cause);
      }
      const ssize_t count = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (count >= 0) {
        return static_cast<std::size_t>(count);
      }
      if (errno == ECONNRESET) {
        return std::size_t{0};  // the peer went away: end of input
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(Error::fromErrno("recv on the control socket", errno));
      }
      if (auto ready = waitReady(ctx, fd_.get(), POLLIN); !ready) {
        return fail(ready.error());
      }
    }
  }

  Result<std::size_t> writeSome(const Context& ctx, std::span<const std::uint8_t> data) {
    if (data.empty()) {
      return std::size_t{0};
    }
    for (;;) {
      if (auto cause = ctx.err()) {
        return fail(*cause);
      }
      const ssize_t count =
          ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count >= 0) {
        return static_cast<std::size_t>(count);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return fail(Error::fromErrno("send on the control socket", errno));
      }
      if (auto ready = waitReady(ctx, fd_.get(), POLLOUT); !ready) {
        return fail(ready.error());
      }
    }
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class LinuxServerConnection final : public ControlServerConnection {
 public:
  LinuxServerConnection(UniqueFd fd, std::string ownerSID)
      : stream_(std::move(fd)), owner_(std::move(ownerSID)) {}

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return stream_.readSome(ctx, buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return stream_.writeSome(ctx, data);
  }

  Result<CallerIdentity> callerIdentity() override {
    auto cred = peerCred(stream_.fd());
    if (!cred) {
      return fail(cred.error());
    }
    auto groups = peerGroups(stream_.fd());
    if (!groups) {
      return fail(groups.error());
    }
    auto sid = linux_accounts::sidForUid(cred->uid);
    if (!sid) {
      return fail(sid.error());
    }
    // The owner's rights do not depend on the groups, and looking them up
    // loads the system's account modules into the service for good.
    const bool owner = *sid == owner_;
    return CallerIdentity{
        .sid = std::move(*sid),
        .administrator = !owner && linux_accounts::isAdministrator(cred->uid, cred->gid, *groups)};
  }

 private:
  SocketStream stream_;
  std::string owner_;
};

class LinuxClientConnection final : public ControlClientConnection {
 public:
  explicit LinuxClientConnection(UniqueFd fd) : stream_(std::move(fd)) {}

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    return stream_.readSome(ctx, buffer);
  }
  Result<std::size_t> write(const Context& ctx, std::span<const std::uint8_t> data) override {
    return stream_.writeSome(ctx, data);
  }

  bool serverIsInstalledService() override {
    // The credentials are those of the process that called listen(); the
    // kernel records them, so they cannot be forged by the server. That
    // process may be gone and its number taken by another while the socket
    // lives on elsewhere, so it is judged through a pidfd.
    auto cred = peerCred(stream_.fd());
    if (!cred || cred->uid != 0 || cred->pid <= 0) {
      return false;
    }
    const UniqueFd pidfd = peerPidfd(stream_.fd(), cred->pid);
    if (pidfd.get() < 0) {
      return false;
    }
    auto start = linux_accounts::processStartTime(cred->pid);
    return start &&
           linux_accounts::installedServiceProcess(
               {.pidfd = pidfd.get(), .pid = cred->pid, .uid = cred->uid, .start_time = *start});
  }

 private:
  SocketStream stream_;
};

class LinuxListener final : public ControlListener {
 public:
  LinuxListener(UniqueFd fd, std::string ownerSID)
      : fd_(std::move(fd)), owner_(std::move(ownerSID)) {}

  Result<std::unique_ptr<ControlServerConnection>> accept(const Context& ctx) override {
    for (;;) {
      if (auto cause = ctx.err()) {
        return fail(*cause);
      }
      const int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        return std::make_unique<LinuxServerConnection>(UniqueFd(client), owner_);
      }
      // A client that gave up before being accepted is not a listener failure.
      if (errno == ECONNABORTED || errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return fail(Error::fromErrno("accept on the control socket", errno));
      }
      if (auto ready = waitReady(ctx, fd_.get(), POLLIN); !ready) {
        return fail(ready.error());
      }
    }
  }

 private:
  UniqueFd fd_;
  std::string owner_;
};

class LinuxControlTransport final : public ControlTransport {
 public:
  Result<std::unique_ptr<ControlListener>> listen(std::string_view ownerSID) override {
    // Who may connect is decided per request from the peer credentials;
    // abstract sockets have no permission bits.
    if (::geteuid() != 0) {
      return fail(Code::Denied, "the control endpoint must be served by root");
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      return fail(Error::fromErrno("socket", errno));
    }
    const auto [address, length] = endpointAddress();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      return fail(Error::fromErrno("bind the control socket", errno));
    }
    if (::listen(fd.get(), kBacklog) != 0) {
      return fail(Error::fromErrno("listen on the control socket", errno));
    }
    return std::make_unique<LinuxListener>(std::move(fd), std::string(ownerSID));
  }

  Result<std::unique_ptr<ControlClientConnection>> connect(const Context& ctx) override {
    if (auto cause = ctx.err()) {
      return fail(*cause);
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
      return fail(Error::fromErrno("socket", errno));
    }
    const auto [address, length] = endpointAddress();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      if (errno == EAGAIN) {
        return nullptr;  // the backlog is full: busy
      }
      return fail(Error::fromErrno("connect to the control socket", errno));
    }
    return std::make_unique<LinuxClientConnection>(std::move(fd));
  }
};

}  // namespace

std::unique_ptr<ControlTransport> makeSystemControlTransport() {
  return std::make_unique<LinuxControlTransport>();
}

}  // namespace veraro
