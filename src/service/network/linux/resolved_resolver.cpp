/*
 * Decides whether DNS goes through systemd-resolved or the resolver file, and drives resolved
 * through the resolvectl program. runResolvectl starts resolvectl with stdout and stderr on one
 * pipe, reads under a ten-second deadline and a 64 KiB cap, and always reaps the child.
 * readResolverFacts gathers whether a resolved process shares this network namespace, the resolver
 * file's text, whether the file lies in resolved's run directory and whether it is mounted over;
 * chooseDNSWriter decides from those. ResolvedResolver parses the output of run_ for "dns LINK"
 * and sets one family's servers while keeping the other family's entries as printed.
 */
#include "service/network/linux/resolved_resolver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "service/network/linux/resolv_conf.hpp"
#include "service/network/network_objects.hpp"

// The parent's environment is passed unchanged to resolvectl.
extern char** environ;

namespace veraro {

namespace {

constexpr auto kRunLimit = std::chrono::seconds(10);
// Caps resolvectl's output and also the resolver file read in readResolverFacts.
constexpr std::size_t kMaxOutput = 64 * 1024;
constexpr std::string_view kResolvedDirectory = "/run/systemd/resolve/";

// One server as resolvectl writes it: "10.0.0.53", "10.0.0.53:5353",
// "[fd00::53]:53", "1.1.1.1#name", "fe80::1%2".
std::optional<net::IPAddress> serverAddress(std::string_view token) {
  token = token.substr(0, token.find('#'));
  // "[fd00::53]:53" gives fd00::53; a '[' without ']' gives no address.
  if (token.starts_with('[')) {
    const std::size_t close = token.find(']');
    return close == std::string_view::npos ? std::nullopt
                                           : net::IPAddress::parse(token.substr(1, close - 1));
  }
  if (token.find(':') == token.rfind(':') && token.find('.') != std::string_view::npos) {
    token = token.substr(0, token.find(':'));
  }
  return net::IPAddress::parse(token);
}

}  // namespace

Result<std::string> runResolvectl(const std::vector<std::string>& arguments) {
  std::array<int, 2> out{-1, -1};
  // Both ends close on exec; the dup2 actions give the child its own stdout and stderr copies,
  // which exec keeps.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) {
    return fail(Error::fromErrno("pipe", errno));
  }
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // argv points into words, so words must stay alive until posix_spawnp has run.
  std::vector<std::string> words{"resolvectl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp searches PATH and returns its error number rather than setting errno.
  const int spawned = ::posix_spawnp(&child, "resolvectl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return fail(Error::fromErrno("start resolvectl", spawned));
  }
  // Closing the parent's write end lets read see end of file once the child and its copies are
  // gone; otherwise the loop would wait for the deadline.
  write_end.reset();

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool overrun = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    // Once the deadline has passed, poll is skipped and polled is 0, which counts as overrun.
    const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    // A poll error other than EINTR is treated like a timeout, so the child is killed.
    if (polled <= 0) {
      overrun = true;
      break;
    }
    std::array<char, 4096> chunk{};
    const ssize_t n = ::read(read_end.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means end of file; a read error also ends reading, and the exit status then decides.
    if (n <= 0) {
      break;
    }
    // Output beyond 64 KiB is refused: with 62 KiB read, a 4096-byte chunk would pass the cap, so
    // the run fails and the output is dropped.
    if (output.size() + static_cast<std::size_t>(n) > kMaxOutput) {
      overrun = true;
      break;
    }
    output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // The child is killed only on overrun; waitpid below reaps it in every case, so no zombie is
  // left.
  if (overrun) {
    ::kill(child, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (overrun) {
    return fail(Error::plain("resolvectl: no answer within 10 s, or too much output"));
  }
  // A nonzero exit or death by a signal fails with the first argument and up to 512 bytes of the
  // merged output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(Error::plain("resolvectl " + (arguments.empty() ? "" : arguments.front()) +
                             " failed: " + output.substr(0, 512)));
  }
  return output;
}

DNSWriter chooseDNSWriter(const ResolverFacts& facts) {
  if (!facts.resolved_here) {
    return DNSWriter::ResolvConf;
  }
  const auto stubs = resolvConfServers(facts.resolv_conf, IPFamily::V4);
  const bool stub_only = !stubs.empty() &&
                         resolvConfServers(facts.resolv_conf, IPFamily::V6).empty() &&
                         std::ranges::all_of(stubs, [](const net::IPAddress& server) {
                           return server == net::IPAddress::v4({127, 0, 0, 53}) ||
                                  server == net::IPAddress::v4({127, 0, 0, 54});
                         });
  if (stub_only || (facts.resolved_file && !facts.mounted_over)) {
    return DNSWriter::Resolved;
  }
  return DNSWriter::ResolvConf;
}

// The wanted path is compared in lexically normal form with each line's decoded mount point.
bool hasMountPoint(std::string_view mountinfo, const std::filesystem::path& path) {
  const std::string wanted = path.lexically_normal().string();
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
    // fifth field, with space, tab, newline and backslash written as \ooo.
    for (int field = 0; field < 4; ++field) {
      const std::size_t space = line.find(' ');
      // A line with fewer than five fields leaves an empty point, which never matches.
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view escaped = line.substr(0, line.find(' '));
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size() && escaped[i + 1] >= '0' &&
          escaped[i + 1] <= '3') {
        // Three octal digits give one byte: "\040" becomes a space, so "/etc/a\040b" reads as
        // "/etc/a b".
        point.push_back(static_cast<char>(((escaped[i + 1] - '0') << 6) |
                                          ((escaped[i + 2] - '0') << 3) | (escaped[i + 3] - '0')));
        i += 3;
      } else {
        point.push_back(escaped[i]);
      }
    }
    if (!point.empty() && point == wanted) {
      return true;
    }
  }
  return false;
}

namespace {

// The network namespace of a process, as device and inode of its ns link.
std::optional<std::pair<dev_t, ino_t>> netNamespace(const std::string& pid) {
  struct stat info {};
  // stat follows the ns link to the namespace's own inode, so two processes share a namespace
  // exactly when device and inode are equal.
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &info) != 0) {
    return std::nullopt;
  }
  return std::pair{info.st_dev, info.st_ino};
}

// Whether a systemd-resolved process runs in this process's namespace.
bool resolvedRunsHere() {
  std::error_code error;
  // Without resolved's socket in its run directory, /proc is not scanned at all.
  if (!std::filesystem::exists(std::string(kResolvedDirectory) + "io.systemd.Resolve", error)) {
    return false;
  }
  const auto own = netNamespace("self");
  if (!own) {
    return false;
  }
  // Processes come and go while the list is read: every step is checked,
  // never thrown.
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // comm holds at most 15 characters of the name, hence "systemd-resolve"; a process that has
    // exited just fails to read and is skipped.
    auto comm = readFileLimited(entry.path() / "comm", 64);
    if (!comm || *comm != "systemd-resolve\n") {
      continue;
    }
    // A process gone since its comm was read gives nullopt, which never equals own.
    if (netNamespace(pid) == own) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A failed read leaves the matching fact at its default: empty text or false.
ResolverFacts readResolverFacts(const std::filesystem::path& resolv_conf) {
  ResolverFacts facts;
  facts.resolved_here = resolvedRunsHere();
  if (auto text = readFileLimited(resolv_conf, kMaxOutput)) {
    facts.resolv_conf = std::move(*text);
  }
  std::error_code error;
  const auto file = std::filesystem::canonical(resolv_conf, error);
  facts.resolved_file = !error && file.string().starts_with(kResolvedDirectory);
  if (auto mounts = readFileLimited("/proc/self/mountinfo", 4 * 1024 * 1024)) {
    // Both the path as given and its link target are looked for, since either may be the mount
    // point; file is empty when canonical failed.
    facts.mounted_over = hasMountPoint(*mounts, std::filesystem::absolute(resolv_conf, error)) ||
                         (!file.empty() && hasMountPoint(*mounts, file));
  }
  return facts;
}

Result<std::vector<ResolvedResolver::Server>> ResolvedResolver::linkServers(
    const NetworkLink& link) {
  auto output = run_({"dns", link.name});
  if (!output) {
    return fail(output.error());
  }
  // "Link 7 (veraro0): 10.0.0.53 fd00::53"
  const std::size_t colon = output->find("):");
  if (colon == std::string::npos) {
    return fail(Error::plain("resolvectl dns: unexpected answer"));
  }
  std::vector<Server> out;
  std::string_view rest = std::string_view(*output).substr(colon + 2);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    const auto address = serverAddress(token);
    // Without an address, the family shows in the text: IPv6 has more than
    // one colon, or brackets.
    const bool v6 =
        address ? !address->isV4() : token.starts_with('[') || token.find(':') != token.rfind(':');
    // Every token is kept with its exact text, even one without a usable address, so setServers
    // can hand it back unchanged.
    out.push_back(Server{std::string(token), v6 ? IPFamily::V6 : IPFamily::V4, address});
  }
  return out;
}

Result<std::vector<net::IPAddress>> ResolvedResolver::servers(const NetworkLink& link,
                                                              IPFamily family) {
  auto all = linkServers(link);
  if (!all) {
    return fail(all.error());
  }
  std::vector<net::IPAddress> out;
  for (const Server& server : *all) {
    // Tokens whose address did not parse are left out of the result.
    if (server.family == family && server.address) {
      out.push_back(*server.address);
    }
  }
  return out;
}

Status ResolvedResolver::setServers(const NetworkLink& link, IPFamily family,
                                    const std::vector<net::IPAddress>& servers) {
  auto all = linkServers(link);
  if (!all) {
    return fail(all.error());
  }
  std::vector<std::string> arguments{"dns", link.name};
  for (const Server& server : *all) {
    if (server.family != family) {
      arguments.push_back(server.text);
    }
  }
  for (const net::IPAddress& server : servers) {
    arguments.push_back(server.text());
  }
  if (arguments.size() == 2) {
    arguments.emplace_back("");  // an empty list resets the link's servers
  }
  auto done = run_(arguments);
  if (!done) {
    return fail(done.error());
  }
  return {};
}

}  // namespace veraro
