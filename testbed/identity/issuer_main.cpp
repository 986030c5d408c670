// testbed-identity: the testbed identity issuer as a program, for trying
// sign-in by hand and for tests that run it beside the testbed gateway.
// Never shipped.
//
// Writes identity-ca.pem (the CA of its TLS certificate) and
// identity-key.pem (the public key its tokens are signed with, for the
// gateway's -identity-key) to -out, prints
//   testbed-identity ready issuer=https://127.0.0.1:<port>
// and serves until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/options.hpp"
#include "identity/issuer.hpp"

namespace veraro::testbed {
namespace {

namespace fs = std::filesystem;

// Truncates any existing file and takes success from the stream state after flushing, so an
// unopenable path and a failed write both yield false.
bool writePublic(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// Returns 0 after help or after a signal stops the issuer, 2 for any usage problem, and 1 when
// loading accounts, making the CA, starting the issuer or writing the output files fails.
int run(const std::vector<std::string>& args) {
  OptionParser parser("testbed-identity");
  std::string accounts_path, out_dir, listen, port, faults_text, lifetime;
  parser.addString("accounts", &accounts_path, "", "the accounts file (required)");
  parser.addString("out", &out_dir, "",
                   "directory for identity-ca.pem and identity-key.pem (required)");
  parser.addString("listen", &listen, "127.0.0.1", "the listener's IP address");
  parser.addString("port", &port, "0", "the port (0: free)");
  parser.addString("token-lifetime", &lifetime, "900", "token lifetime in seconds");
  parser.addString("fault", &faults_text, "",
                   "comma-separated faults: foreign-redirect, callback-error, wrong-nonce, "
                   "unverified-email, hs256, wrong-at-hash, two-form-tokens, token-elsewhere, "
                   "big-page, redirect-loop, slow-login=MILLISECONDS");
  const auto parsed = parser.parse(args);
  if (parsed.outcome == OptionParser::Outcome::Help) {
    std::cout << parser.usage();
    return 0;
  }
  std::uint16_t port_number = 0;
  unsigned lifetime_seconds = 0;
  // Accepts only text that from_chars consumes entirely and that fits the target type: for the
  // uint16_t port, "8080" passes while "70000" (out of range), "80x" (trailing text) and "" all
  // fail.
  const auto parse = [](const std::string& text, auto& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
  };
  auto faults = parseIssuerFaults(faults_text);
  const auto listen_address = net::IPAddress::parse(listen);
  // Every usage problem ends here with exit code 2. The fault parser's own error text is printed
  // only when it was the one that failed. A token lifetime of 0 is refused even though it parses.
  if (parsed.outcome == OptionParser::Outcome::Invalid || !parsed.rest.empty() ||
      accounts_path.empty() || out_dir.empty() || !listen_address || !parse(port, port_number) ||
      !parse(lifetime, lifetime_seconds) || lifetime_seconds == 0 || !faults) {
    std::cerr << (parsed.problem.empty() ? std::string() : parsed.problem + "\n")
              << (faults ? std::string() : faults.error().text() + "\n") << parser.usage();
    return 2;
  }
  auto accounts = loadIssuerAccounts(accounts_path);
  if (!accounts) {
    std::cerr << "testbed-identity: " << accounts.error().text() << "\n";
    return 1;
  }
  CertificateAuthorityOptions ca_options;
  ca_options.common_name = "Testbed Identity CA";
  auto ca = createCertificateAuthority(ca_options);
  if (!ca) {
    std::cerr << "testbed-identity: " << ca.error().text() << "\n";
    return 1;
  }
  IssuerOptions options;
  options.accounts = std::move(*accounts);
  options.ca = *ca;
  options.listen = net::SocketAddress{*listen_address, port_number};
  options.token_lifetime = std::chrono::seconds(lifetime_seconds);
  options.faults = *faults;

  // SIGTERM and SIGINT are blocked before the issuer starts, so any thread created afterwards
  // inherits the mask, and both signals stay pending for sigwaitinfo below instead of ending the
  // process with their default action.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto issuer = IdentityIssuer::start(std::move(options));
  if (!issuer) {
    std::cerr << "testbed-identity: " << issuer.error().text() << "\n";
    return 1;
  }
  // The files are written only after the issuer has started, because identity-key.pem holds the
  // issuer's public key; an existing directory is not an error for create_directories.
  std::error_code made;
  fs::create_directories(out_dir, made);
  if (made || !writePublic(fs::path(out_dir) / "identity-ca.pem", ca->pem) ||
      !writePublic(fs::path(out_dir) / "identity-key.pem", (*issuer)->publicKeyPem())) {
    std::cerr << "testbed-identity: cannot write to " << out_dir << "\n";
    return 1;
  }
  // std::endl flushes, so a process reading through a pipe sees this line at once, and by then
  // both PEM files are in place.
  std::cout << "testbed-identity ready issuer=" << (*issuer)->issuerUrl() << std::endl;
  int signal = -1;
  // sigwaitinfo returns -1 when it is interrupted or fails, so the loop keeps waiting until it
  // returns a signal number.
  while (signal <= 0) {
    signal = sigwaitinfo(&stop_signals, nullptr);
  }
  (*issuer)->stop();
  return 0;
}

}  // namespace
}  // namespace veraro::testbed

int main(int argc, char** argv) {
  return veraro::testbed::run(std::vector<std::string>(argv + 1, argv + argc));
}
