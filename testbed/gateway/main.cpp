// testbed-gateway: the testbed gateway and enrollment server as a program,
// for the demo and end-to-end tests. Never shipped.
//
// Prints one line once both listeners are up:
//   testbed-gateway ready gateway=https://127.0.0.1:<port> enrollment=https://127.0.0.1:<port>
// and serves until SIGINT or SIGTERM. While it serves, SIGUSR1 ends every
// open stream (as a lost connection would), and SIGHUP replaces the
// misbehaviour with the list in the -misbehave-file (absent or empty: none),
// so that a test can change the gateway under a running client. With -tun the packets of IP streams
// go through that TUN interface (tun_router.hpp), so that a test's network namespaces carry them
// on; without it they are reflected.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/options.hpp"
#include "gateway/gateway.hpp"
#include "gateway/tun_router.hpp"

namespace veraro::testbed {
namespace {

namespace fs = std::filesystem;

// Key files are readable by their owner only; certificates by everyone.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPublicFile = 0644;

// Writes `bytes` to `path` with exactly the permission bits `mode`.
Status writeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link at `path`, and O_TRUNC replaces the bytes of a file that
  // already exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return fail(Error::fromErrno("open " + path.string(), errno));
  }
  Status done = {};
  // The mode given to open is masked by the umask and ignored for an existing file; fchmod sets
  // the exact bits either way.
  if (::fchmod(fd, mode) != 0) {
    done = fail(Error::fromErrno("chmod " + path.string(), errno));
  }
  while (done && !bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a partial write moves on past the bytes it wrote.
    if (written < 0 && errno != EINTR) {
      done = fail(Error::fromErrno("write " + path.string(), errno));
    } else if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // A close error is reported only when nothing failed earlier, so the first error wins.
  if (::close(fd) != 0 && done) {
    done = fail(Error::fromErrno("close " + path.string(), errno));
  }
  return done;
}

Result<std::string> readFile(const fs::path& path) {
  // Reads at most 1 MiB (1 << 20 bytes).
  return readFileLimited(path, 1 << 20);
}

// The authority `name` from `dir` (<name>.pem and <name>.key), or a new one
// saved there; a new one kept in memory only without a directory.
Result<Certificate> authority(const std::string& dir, const std::string& name,
                              const std::string& common_name) {
  const fs::path cert_path = fs::path(dir) / (name + ".pem");
  const fs::path key_path = fs::path(dir) / (name + ".key");
  // An existing certificate file decides: its key file must then be readable too, or loading
  // fails. Without a directory a new authority is always made.
  if (!dir.empty() && fs::exists(cert_path)) {
    auto pem = readFile(cert_path);
    auto key = readFile(key_path);
    if (!pem || !key) {
      return fail(!pem ? pem.error() : key.error());
    }
    auto loaded = certificateFromPem(*pem);
    if (!loaded) {
      return fail(Error::plain(cert_path.string()).wrap(loaded.error()));
    }
    loaded->key_pem = SecretString(std::move(*key));
    return loaded;
  }
  CertificateAuthorityOptions options;
  options.common_name = common_name;
  auto made = createCertificateAuthority(options);
  // A creation failure, or having no directory, returns here without writing anything.
  if (!made || dir.empty()) {
    return made;
  }
  if (auto saved = writeFile(cert_path, made->pem, kPublicFile); !saved) {
    return fail(saved.error());
  }
  if (auto saved = writeFile(key_path, made->key_pem.view(), kPrivateFile); !saved) {
    return fail(saved.error());
  }
  return made;
}

// True only when the whole text is one number that fits `Number`: "", "12a", "-1" for an unsigned
// type and "65536" for std::uint16_t all fail.
template <class Number>
bool parseNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// Splits a comma-separated list; empty items are left out.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  // "a,,b," yields {"a", "b"}: empty items and a trailing comma add nothing.
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    if (const auto item = text.substr(0, comma); !item.empty()) {
      items.emplace_back(item);
    }
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return items;
}

// The names on the servers' certificate: the defaults, the listen address
// and `hosts` (addresses among them as IP names, the rest as DNS names).
LeafCertificateOptions serverNames(const net::IPAddress& listen, std::string_view hosts) {
  // Starts from the defaults of LeafCertificateOptions; `add` skips a name already in its list, so
  // repeating the listen address in `hosts` adds it once.
  LeafCertificateOptions names;
  auto add = [](std::vector<std::string>& list, std::string name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) {
      list.push_back(std::move(name));
    }
  };
  add(names.ip_addresses, listen.text());
  for (std::string& host : splitList(hosts)) {
    if (const auto address = net::IPAddress::parse(host)) {
      add(names.ip_addresses, address->text());
    } else {
      add(names.dns_names, std::move(host));
    }
  }
  return names;
}

// Replaces the server's misbehaviour with the list in `path`; a missing
// file means none. A bad list changes nothing.
void reloadMisbehaviour(GatewayServer& server, const std::string& path) {
  std::string text;
  // An empty path or a missing file leaves `text` empty, which is parsed as no misbehaviour.
  if (!path.empty() && fs::exists(path)) {
    auto read = readFile(path);
    if (!read) {
      std::cerr << "testbed-gateway: " << read.error().text() << std::endl;
      return;
    }
    text = std::move(*read);
  }
  // Trailing line breaks are stripped so that a file written with a final newline parses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // On a parse error the running misbehaviour is kept.
  auto faults = parseMisbehaviour(text);
  if (!faults) {
    std::cerr << "testbed-gateway: " << faults.error().text() << std::endl;
    return;
  }
  server.setMisbehaviour(std::move(*faults));
  std::cerr << "testbed-gateway: misbehaviour now \"" << text << "\"" << std::endl;
}

int run(const std::vector<std::string>& args) {
  OptionParser parser("testbed-gateway");
  // Every option is taken as text and converted below, so that one check reports any bad value
  // together with the usage.
  std::string accounts_path, out_dir, ca_dir, gateway_port, enroll_port, token_lifetime,
      cert_lifetime, misbehave, misbehave_file, listen, hosts, tun, identity_key, identity_issuer,
      release_package, release_version, release_sequence;
  parser.addString("accounts", &accounts_path, "", "the accounts file (required)");
  parser.addString("out", &out_dir, "",
                   "directory for gateway-ca.pem (to pin) and enrollment-ca.pem (required)");
  parser.addString("ca-dir", &ca_dir, "",
                   "load the authorities (<name>.pem, <name>.key) from here, creating them if "
                   "absent; empty: new ones in memory");
  parser.addString("listen", &listen, "127.0.0.1", "the listeners' IP address");
  parser.addString("gateway-port", &gateway_port, "0", "gateway port (0: free)");
  parser.addString("enroll-port", &enroll_port, "0", "enrollment port (0: free)");
  parser.addString("hosts", &hosts, "",
                   "comma-separated host names and addresses the servers' certificate names "
                   "besides localhost, 127.0.0.1 and the listen address");
  parser.addString("tun", &tun, "",
                   "route IP streams through this TUN interface (created when missing) instead "
                   "of reflecting their packets");
  parser.addString("token-lifetime", &token_lifetime, "900", "token lifetime in seconds (1-960)");
  parser.addString("cert-lifetime", &cert_lifetime, "86400",
                   "device certificate lifetime in seconds (1-86400)");
  parser.addString("misbehave", &misbehave, "",
                   "comma-separated faults: expiry-961, token-31, config-401, redirect=PATH, "
                   "slow=PATH:MILLISECONDS, enroll-409, enroll-429, upgrade-case, early-bytes, "
                   "keepalive-only, ip-403");
  parser.addString("identity-key", &identity_key, "",
                   "public key (PEM) of the testbed identity issuer: enrollment also takes "
                   "access tokens it signed for the account");
  parser.addString("identity-issuer", &identity_issuer, "",
                   "with -identity-key: the issuer URL such tokens must name");
  parser.addString("misbehave-file", &misbehave_file, "",
                   "on SIGHUP, take the misbehaviour from this file (same words)");
  parser.addString("release-package", &release_package, "",
                   "publish this client package at /v1/update and /v1/artifacts/, signed with "
                   "the testbed release key; empty: no release (404)");
  parser.addString("release-version", &release_version, "1.1.0", "the published version");
  parser.addString("release-sequence", &release_sequence, "1", "the published sequence");
  const auto parsed = parser.parse(args);
  if (parsed.outcome == OptionParser::Outcome::Help) {
    std::cout << parser.usage();
    return 0;
  }
  GatewayOptions options;
  std::uint16_t gateway_number = 0;
  std::uint16_t enroll_number = 0;
  unsigned token_seconds = 0;
  unsigned cert_seconds = 0;
  // Parsed before the check so that its error text can be printed with the usage.
  auto faults = parseMisbehaviour(misbehave);
  const auto listen_address = net::IPAddress::parse(listen);
  // A bad command line exits with 2; failures after this point exit with 1.
  if (parsed.outcome == OptionParser::Outcome::Invalid || !parsed.rest.empty() || !listen_address ||
      accounts_path.empty() || out_dir.empty() || !parseNumber(gateway_port, gateway_number) ||
      !parseNumber(enroll_port, enroll_number) || !parseNumber(token_lifetime, token_seconds) ||
      !parseNumber(cert_lifetime, cert_seconds) || !faults) {
    std::cerr << (parsed.problem.empty() ? std::string() : parsed.problem + "\n")
              << (faults ? std::string() : faults.error().text() + "\n") << parser.usage();
    return 2;
  }

  // Made when missing; the CA directory holds private keys, so only its
  // owner may enter it.
  for (const auto& [dir, mode] :
       {std::pair{out_dir, fs::perms(0755)}, std::pair{ca_dir, fs::perms(0700)}}) {
    std::error_code failed;
    if (!dir.empty() && fs::create_directories(dir, failed)) {
      fs::permissions(dir, mode, failed);
    }
    if (failed) {
      std::cerr << "testbed-gateway: " << dir << ": " << failed.message() << "\n";
      return 1;
    }
  }

  if (!release_package.empty()) {
    // The sequence must be positive, and the package is read up to 1 GiB. It is published as "vpn"
    // with a lifetime of 30 days (24 * 30 hours).
    auto key = SigningKey::fromFile(releaseKeyPath());
    auto package = readFileLimited(release_package, std::size_t{1} << 30);
    unsigned sequence = 0;
    if (!key || !package || !parseNumber(release_sequence, sequence) || sequence == 0) {
      std::cerr << "testbed-gateway: cannot publish " << release_package << "\n";
      return 1;
    }
    options.releases = std::make_shared<ReleasePublisher>(std::move(*key), systemClock());
    options.releases->publish(
        {"vpn", release_version, sequence, std::chrono::hours(24 * 30), std::move(*package)});
  }

  auto accounts = loadAccounts(accounts_path);
  auto gateway_ca = authority(ca_dir, "gateway-ca", "Testbed Gateway CA");
  auto enrollment_ca = authority(ca_dir, "enrollment-ca", "Testbed Enrollment CA");
  // All three are loaded before any is reported; the first failure in this order is printed.
  for (const Status& step : {accounts ? Status{} : fail(accounts.error()),
                             gateway_ca ? Status{} : fail(gateway_ca.error()),
                             enrollment_ca ? Status{} : fail(enrollment_ca.error())}) {
    if (!step) {
      std::cerr << "testbed-gateway: " << step.error().text() << "\n";
      return 1;
    }
  }
  // Only the certificates, never the keys, are written to the output directory on each start, for
  // clients to pin.
  for (const auto& [name, ca] : {std::pair{"gateway-ca.pem", &*gateway_ca},
                                 std::pair{"enrollment-ca.pem", &*enrollment_ca}}) {
    if (auto written = writeFile(fs::path(out_dir) / name, ca->pem, kPublicFile); !written) {
      std::cerr << "testbed-gateway: " << written.error().text() << "\n";
      return 1;
    }
  }
  // The authorities are moved only now, after the loop above has read them through pointers.
  options.accounts = std::move(*accounts);
  options.gateway_ca = std::move(*gateway_ca);
  options.enrollment_ca = std::move(*enrollment_ca);
  options.gateway_listen = net::SocketAddress{*listen_address, gateway_number};
  options.enrollment_listen = net::SocketAddress{*listen_address, enroll_number};
  options.server_names = serverNames(*listen_address, hosts);
  // Given in seconds here; the options' millisecond field takes the conversion.
  options.token_lifetime = std::chrono::seconds(token_seconds);
  options.certificate_lifetime = std::chrono::seconds(cert_seconds);
  options.misbehaviour = std::move(*faults);
  if (!identity_key.empty()) {
    auto key = readFile(identity_key);
    if (!key) {
      std::cerr << "testbed-gateway: " << key.error().text() << "\n";
      return 1;
    }
    options.identity_key_pem = std::move(*key);
    options.identity_issuer = identity_issuer;
  }

  // Stop signals (and SIGUSR1) go to one waiting thread; every other thread inherits the
  // blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGHUP);
  // pthread_sigmask returns the error number instead of setting errno, so `rc` is what gets
  // reported.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    std::cerr << "testbed-gateway: " << Error::fromErrno("block signals", rc).text() << "\n";
    return 1;
  }
  if (!tun.empty()) {
    auto router = TunPacketRouter::open(tun);
    if (!router) {
      std::cerr << "testbed-gateway: " << router.error().text() << "\n";
      return 1;
    }
    options.ip_handler = std::move(*router);
  }
  auto server = GatewayServer::start(std::move(options));
  if (!server) {
    std::cerr << "testbed-gateway: " << server.error().text() << "\n";
    return 1;
  }
  std::cout << "testbed-gateway ready gateway=" << (*server)->gatewayUrl()
            << " enrollment=" << (*server)->enrollmentUrl() << std::endl;
  // Starting at -1 runs the loop once with no action before the first wait.
  int signal = -1;
  // A failed wait returns -1 and simply waits again; SIGUSR1 and SIGHUP are handled and the wait
  // resumes, while SIGTERM or SIGINT ends the loop.
  while (signal <= 0 || signal == SIGUSR1 || signal == SIGHUP) {
    if (signal == SIGUSR1) {
      std::cerr << "testbed-gateway: closed " << (*server)->closeStreams() << " stream(s)"
                << std::endl;
    } else if (signal == SIGHUP) {
      reloadMisbehaviour(**server, misbehave_file);
    }
    signal = sigwaitinfo(&stop_signals, nullptr);
  }
  std::cerr << "testbed-gateway: stopping on signal " << signal << "\n";
  (*server)->stop();
  return 0;
}

}  // namespace
}  // namespace veraro::testbed

int main(int argc, char** argv) {
  // The program name is left out of the arguments the parser sees.
  return veraro::testbed::run(std::vector<std::string>(argv + 1, argv + argc));
}
