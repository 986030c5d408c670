/*
 * Reads and rewrites the resolver file's nameserver lines for one address family. splitLines
 * breaks the text into lines and notes the parsed address of each nameserver line;
 * resolvConfServers filters those lines, and withResolvConfServers rebuilds the text with the
 * family's lines swapped for new ones at one place. The resolver follows links to the real file,
 * reads a missing file as empty, and writes only when the text changes: in place on a mount root
 * or after an EBUSY replace, otherwise through replaceFile with the old permissions.
 */
#include "service/network/linux/resolv_conf.hpp"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/files.hpp"

namespace veraro {

namespace {

// Far more than any resolver file; a bigger one is refused.
constexpr std::size_t kMaxResolvConf = 64 * 1024;

// server is set only for a nameserver line whose address parses; every other line is carried as
// text.
struct Line {
  std::string_view text;  // without its line break
  std::optional<net::IPAddress> server;
};

// A final line break adds no empty line: "a\n\nb\n" gives "a", "", "b".
std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    Line line{text.substr(0, end), std::nullopt};
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // "nameserver" <blank> address [anything]
    constexpr std::string_view kKeyword = "nameserver";
    std::string_view rest = line.text;
    // The keyword must open the line and be followed by a blank, so "nameservers x", a bare
    // "nameserver" or an indented line is not a server line.
    if (rest.starts_with(kKeyword) && rest.size() > kKeyword.size() &&
        (rest[kKeyword.size()] == ' ' || rest[kKeyword.size()] == '\t')) {
      rest.remove_prefix(kKeyword.size());
      // std::min keeps npos from being passed when only blanks follow the keyword.
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      line.server = net::IPAddress::parse(rest.substr(0, rest.find_first_of(" \t\r#;")));
    }
    out.push_back(line);
  }
  return out;
}

bool isMountRoot(const std::filesystem::path& path) {
  struct statx status {};
  // AT_SYMLINK_NOFOLLOW suits a path already resolved by target; any statx failure counts as not a
  // mount root.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) != 0) {
    return false;
  }
  // The mask bit says the kernel reports the attribute at all, so the flag is trusted only when
  // both are set.
  return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

Status writeInPlace(const std::filesystem::path& path, std::string_view text) {
  // Without O_CREAT a missing file fails; writing the same inode is what keeps a bind-mounted file
  // in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return fail(Error::fromErrno("open " + pathText(path), errno));
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A zero-byte write is turned into EIO so the loop cannot spin forever.
    if (n <= 0) {
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(Error::fromErrno("write " + pathText(path), saved));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    return fail(Error::fromErrno("fsync " + pathText(path), saved));
  }
  if (::close(fd) != 0) {
    return fail(Error::fromErrno("close " + pathText(path), errno));
  }
  return {};
}

// The file itself, links followed; the path when nothing is there yet.
std::filesystem::path target(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  // canonical fails when the file does not exist yet, and the path as given is used.
  return error ? path : resolved;
}

Result<std::string> readResolvConf(const std::filesystem::path& path) {
  std::error_code error;
  // Only a clean "does not exist" reads as empty; an error from exists falls through to
  // readFileLimited to be reported.
  if (!std::filesystem::exists(path, error) && !error) {
    return std::string();
  }
  return readFileLimited(path, kMaxResolvConf);
}

}  // namespace

std::vector<net::IPAddress> resolvConfServers(std::string_view text, IPFamily family) {
  std::vector<net::IPAddress> out;
  for (const Line& line : splitLines(text)) {
    if (line.server && line.server->family == family) {
      out.push_back(*line.server);
    }
  }
  return out;
}

std::string withResolvConfServers(std::string_view text, IPFamily family,
                                  const std::vector<net::IPAddress>& servers) {
  const std::vector<Line> lines = splitLines(text);
  const auto ofFamily = [family](const Line& line) {
    return line.server && line.server->family == family;
  };
  // Place: the first line of the family, else the first nameserver of any family, else
  // lines.end(), which makes at equal lines.size().
  auto place = std::ranges::find_if(lines, ofFamily);
  if (place == lines.end()) {
    place = std::ranges::find_if(lines, [](const Line& line) { return line.server.has_value(); });
  }
  const auto at = static_cast<std::size_t>(place - lines.begin());
  std::vector<std::string> kept;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i == at) {
      for (const net::IPAddress& server : servers) {
        kept.push_back("nameserver " + server.text());
      }
    }
    // Every old line of the family is dropped wherever it stood; with an empty servers list they
    // are simply removed.
    if (i < lines.size() && !ofFamily(lines[i])) {
      kept.emplace_back(lines[i].text);
    }
  }
  // A last line without a line break keeps going without one.
  const bool final_break = text.empty() || text.back() == '\n';
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += kept[i];
    if (i + 1 < kept.size() || final_break) {
      out += '\n';
    }
  }
  return out;
}

// The file is shared by all links, so the link is not used.
Result<std::vector<net::IPAddress>> ResolvConfResolver::servers(const NetworkLink& /*link*/,
                                                                IPFamily family) {
  auto text = readResolvConf(target(path_));
  if (!text) {
    return fail(text.error());
  }
  return resolvConfServers(*text, family);
}

Status ResolvConfResolver::setServers(const NetworkLink& /*link*/, IPFamily family,
                                      const std::vector<net::IPAddress>& servers) {
  const std::filesystem::path file = target(path_);
  auto text = readResolvConf(file);
  if (!text) {
    return fail(text.error());
  }
  const std::string changed = withResolvConfServers(*text, family, servers);
  // Unchanged text is not written at all, which also spares a read-only file.
  if (changed == *text) {
    return {};
  }
  // A rename onto a mount root fails, so such a file is rewritten in place.
  if (isMountRoot(file)) {
    return writeInPlace(file, changed);
  }
  ReplaceOptions options;
  options.temp_prefix = ".resolv.conf-";
  options.perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  std::error_code error;
  // The existing file's permissions are kept; 0644 is used only when its status cannot be read.
  if (const auto status = std::filesystem::status(file, error); !error) {
    options.perms = status.permissions();
  }
  auto replaced = replaceFile(file, changed, options);
  if (!replaced && replaced.error().sysDomain() == SysDomain::Errno &&
      replaced.error().sysCode() == EBUSY) {
    return writeInPlace(file, changed);
  }
  if (!replaced) {
    return fail(replaced.error());
  }
  return {};
}

}  // namespace veraro
