// The single instance on Linux: an abstract unix socket per user and network
// namespace ("VERARO.Windows.Client.v1.<uid>"); the first bind wins, like
// the first creator of the mutex. Other starts connect to it and send one
// word ("activate" or "exit"); only processes of the same user are heard.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/linux/unique_fd.hpp"
#include "desktop/single_instance.hpp"

namespace veraro::desktop {
namespace {

// These are the only two words the listener acts on, and a received message must match one
// exactly.
constexpr std::string_view kActivateWord = "activate";
constexpr std::string_view kExitWord = "exit";

// Keeps what follows the last backslash of the name and appends the user id, so each user gets a
// name of their own: a\b for uid 1000 gives "b.1000".
std::string socketName(std::string_view name) {
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name) + "." + std::to_string(::getuid());
}

// The memset leaves sun_path[0] zero, which puts the name in the abstract namespace. The returned
// length counts that zero and the name bytes only, with no terminator, so the binder and the
// connector must build the same length. A name longer than sun_path minus one is cut.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Holds the bound listening socket and an eventfd that is used only to stop the listener thread.
class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(UniqueFd socket, UniqueFd stop)
      : socket_(std::move(socket)), stop_(std::move(stop)) {}
  // The order matters here. The listener blocks in poll with no timeout, so the eventfd must be
  // signalled before the thread is joined, or the join would wait forever.
  ~LinuxInstanceLock() override {
    const std::uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    listener_ = {};
  }

  // The handler runs on the listener thread, not on the caller's thread.
  void listen(std::function<void(InstanceMessage)> handler) override {
    listener_ = std::jthread([this, handler = std::move(handler)] { serve(handler); });
  }

 private:
  void serve(const std::function<void(InstanceMessage)>& handler) {
    for (;;) {
      std::array<pollfd, 2> fds{{{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
      // Waits on both descriptors. An interrupted poll is retried, and any other poll failure ends
      // the listener.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;
      }
      // A stop signal wins even when a connection is also pending.
      if ((fds[1].revents & POLLIN) != 0) {
        return;
      }
      UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) {
        continue;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      // Drops connections whose peer credentials cannot be read or belong to another user, before
      // reading anything from them.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        continue;
      }
      // Sets a one-second receive limit, so a peer that connects and sends nothing holds up the
      // loop for at most that long.
      const timeval limit{1, 0};
      ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::array<char, 16> word{};
      // A sequenced-packet socket delivers one message per recv. Anything past 16 bytes is cut,
      // and words other than the two are ignored.
      const ssize_t n = ::recv(peer.get(), word.data(), word.size(), 0);
      if (n <= 0) {
        continue;
      }
      const std::string_view text(word.data(), static_cast<std::size_t>(n));
      if (text == kActivateWord) {
        handler(InstanceMessage::Activate);
      } else if (text == kExitWord) {
        handler(InstanceMessage::Exit);
      }
    }
  }

  UniqueFd socket_;
  UniqueFd stop_;
  std::jthread listener_;
};

// Sends one word to the running instance, always under kInstanceName.
Status send(std::string_view word) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return fail(Error::fromErrno("instance socket", errno));
  }
  sockaddr_un address{};
  const socklen_t length = abstractAddress(socketName(kInstanceName), address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail(Error::fromErrno("connect to the running client", errno));
  }
  // MSG_NOSIGNAL turns a peer that has gone away into an error instead of a SIGPIPE. A short send
  // also counts as a failure.
  if (::send(socket.get(), word.data(), word.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(word.size())) {
    return fail(Error::fromErrno("send to the running client", errno));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> acquireInstance(std::string_view name) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return fail(Error::fromErrno("instance socket", errno));
  }
  sockaddr_un address{};
  const socklen_t length = abstractAddress(socketName(name), address);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // A name that is already bound belongs to another running instance. This returns success with
    // an empty lock, not an error.
    if (errno == EADDRINUSE) {
      return std::unique_ptr<InstanceLock>{};
    }
    return fail(Error::fromErrno("bind the instance socket", errno));
  }
  if (::listen(socket.get(), 4) != 0) {
    return fail(Error::fromErrno("listen on the instance socket", errno));
  }
  // This is the counter the destructor writes to, which wakes serve's poll.
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) {
    return fail(Error::fromErrno("eventfd", errno));
  }
  return std::make_unique<LinuxInstanceLock>(std::move(socket), std::move(stop));
}

void showInstanceFailure() {
  std::fputs("VPN 已在其他会话运行，或无法取得启动锁。请先退出已有客户端后重试。\n", stderr);
}

Status activateExistingInstance() {
  return send(kActivateWord);
}

Status postInstanceMessage(InstanceMessage message) {
  // Any message other than Exit sends the activate word.
  return send(message == InstanceMessage::Exit ? kExitWord : kActivateWord);
}

}  // namespace veraro::desktop
