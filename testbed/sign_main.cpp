// veraro-sign: makes signing keys, test certificate authorities and signed
// access profiles for the test bench and the demo. Never shipped.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_params.hpp"
#include "base/error.hpp"
#include "base/options.hpp"
#include "base/time.hpp"
#include "signing/access.hpp"
#include "signing/certificates.hpp"
#include "signing/keys.hpp"

namespace veraro::testbed {
namespace {

// Private keys get owner read and write only; certificates and signed profiles are world-readable.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPublicFile = 0644;

// Writes `bytes` to `path` with exactly the permission bits `mode`, also when
// the file already existed with wider ones.
Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The mode given
  // here applies only when the file is created, and the umask reduces it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    return fail(Error::fromErrno("open " + path, errno));
  }
  auto close_with = [&](Error error) {
    ::close(fd);
    return fail(std::move(error));
  };
  // fchmod sets the bits exactly, unaffected by the umask, and also narrows a file that already
  // existed, so an old 0644 file that receives a new private key ends up 0600.
  if (::fchmod(fd, mode) != 0) {
    return close_with(Error::fromErrno("chmod " + path, errno));
  }
  // write may accept fewer bytes than asked, so the loop advances past what was written and
  // retries after EINTR; any other error closes the descriptor and is returned.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return close_with(Error::fromErrno("write " + path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // A failing close is reported too, since buffered data can still fail to reach the file at that
  // point.
  if (::close(fd) != 0) {
    return fail(Error::fromErrno("close " + path, errno));
  }
  return {};
}

// Reads the whole file in binary mode so its bytes come back unchanged; an open failure is
// reported with the current errno, a read failure without it.
Result<std::string> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(Error::fromErrno("open " + path, errno));
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    return fail(Error::plain("read " + path));
  }
  return std::move(text).str();
}

// Parses the options of one command. Returns the exit code when the command
// must not run (help asked for, or a usage error).
std::optional<int> parseOptions(OptionParser& parser, const std::vector<std::string>& args) {
  // A leftover positional argument counts as a usage error with exit code 2, the same as an
  // invalid option; nullopt means the command goes on.
  const auto parsed = parser.parse(args);
  switch (parsed.outcome) {
    case OptionParser::Outcome::Help:
      std::cout << parser.usage();
      return 0;
    case OptionParser::Outcome::Invalid:
      std::cerr << parsed.problem << "\n" << parser.usage();
      return 2;
    case OptionParser::Outcome::Parsed:
      break;
  }
  if (!parsed.rest.empty()) {
    std::cerr << "unexpected argument: " << parsed.rest.front() << "\n" << parser.usage();
    return 2;
  }
  return std::nullopt;
}

// The options a command cannot do without; prints the first one missing.
bool required(const OptionParser& parser,
              std::initializer_list<std::pair<std::string_view, const std::string*>> options) {
  // Options are checked in the order listed, so only the first empty one is named; an option with
  // a non-empty default fails here only if set to empty text.
  for (const auto& [name, value] : options) {
    if (value->empty()) {
      std::cerr << "missing -" << name << "\n" << parser.usage();
      return false;
    }
  }
  return true;
}

int report(const Error& error) {
  std::cerr << "veraro-sign: " << error.text() << "\n";
  return 1;
}

// Writes the private key with mode 0600 and prints the public key on standard output; both
// encodings are made before anything is written, so a failure to encode leaves no file behind.
int keygen(const std::vector<std::string>& args) {
  OptionParser parser("veraro-sign keygen");
  std::string out;
  parser.addString("out", &out, "", "file for the private key (PKCS#8 PEM, mode 0600)");
  if (auto code = parseOptions(parser, args)) {
    return *code;
  }
  if (!required(parser, {{"out", &out}})) {
    return 2;
  }
  auto key = SigningKey::generate();
  if (!key) {
    return report(key.error());
  }
  auto pem = key->privateKeyPem();
  auto public_key = key->publicKeyBase64();
  if (!pem || !public_key) {
    return report(!pem ? pem.error() : public_key.error());
  }
  if (auto written = writeFile(out, pem->view(), kPrivateFile); !written) {
    return report(written.error());
  }
  std::cout << *public_key << "\n";
  return 0;
}

int ca(const std::vector<std::string>& args) {
  OptionParser parser("veraro-sign ca");
  std::string out_cert;
  std::string out_key;
  std::string common_name;
  std::string days_text;
  parser.addString("out-cert", &out_cert, "", "file for the CA certificate (PEM)");
  parser.addString("out-key", &out_key, "", "file for the CA private key (PEM, mode 0600)");
  parser.addString("cn", &common_name, "Veraro Test CA", "subject common name");
  parser.addString("days", &days_text, "365", "days of validity from now");
  if (auto code = parseOptions(parser, args)) {
    return *code;
  }
  if (!required(parser, {{"out-cert", &out_cert}, {"out-key", &out_key}})) {
    return 2;
  }
  int days = 0;
  // from_chars takes no leading plus sign and no trailing text, so "30" is accepted, "30d" and
  // "+30" are not, and "0" or "-3" parse but are refused as not positive.
  const auto [end, ec] =
      std::from_chars(days_text.data(), days_text.data() + days_text.size(), days);
  if (ec != std::errc() || end != days_text.data() + days_text.size() || days <= 0) {
    std::cerr << "-days must be a positive number: " << days_text << "\n";
    return 2;
  }

  CertificateAuthorityOptions options;
  options.common_name = common_name;
  // Validity ends the given number of days after now; with the default 365 the CA expires a year
  // from this run.
  options.not_after = std::chrono::system_clock::now() + std::chrono::days(days);
  auto authority = createCertificateAuthority(options);
  if (!authority) {
    return report(authority.error());
  }
  // The key is written before the certificate, so a failure writing the certificate leaves the key
  // file in place without it.
  if (auto written = writeFile(out_key, authority->key_pem.view(), kPrivateFile); !written) {
    return report(written.error());
  }
  if (auto written = writeFile(out_cert, authority->pem, kPublicFile); !written) {
    return report(written.error());
  }
  std::cout << authority->sha256 << "\n";
  return 0;
}

// Only checks that the text parses; the profile later stores the text as given, not a normalised
// form.
bool validTime(std::string_view name, const std::string& text) {
  if (parseRFC3339(text)) {
    return true;
  }
  std::cerr << "-" << name << " is not an RFC 3339 time: " << text << "\n";
  return false;
}

int access(const std::vector<std::string>& args) {
  OptionParser parser("veraro-sign access");
  std::string key_file;
  std::string key_id;
  std::string channel;
  std::string sequence_text;
  std::string not_before;
  std::string expires_at;
  std::string gateway;
  std::string identity_issuer;
  std::string enrollment;
  std::string ca_file;
  bool system_trust = false;
  std::string out;
  // now is taken once, so the default not-before and expires-at are exactly 365 days apart.
  const auto now = std::chrono::system_clock::now();
  parser.addString("key", &key_file, "", "Ed25519 signing key (PEM)");
  parser.addString("key-id", &key_id, build::kAccessKeyID, "identifier of the signing key");
  parser.addString("channel", &channel, build::kAccessChannel, "access channel");
  parser.addString("sequence", &sequence_text, "1", "sequence number within the channel");
  parser.addString("not-before", &not_before, rfc3339(now), "start of validity (RFC 3339)");
  parser.addString("expires-at", &expires_at, rfc3339(now + std::chrono::days(365)),
                   "end of validity (RFC 3339)");
  parser.addString("gateway", &gateway, "", "gateway URL");
  parser.addString("identity-issuer", &identity_issuer, "", "identity issuer URL");
  parser.addString("enrollment", &enrollment, "", "enrollment server URL");
  parser.addString("ca", &ca_file, "", "certificate of the gateway's CA (PEM, one certificate)");
  parser.addBool("enrollment-system-trust", &system_trust, false,
                 "let enrollment trust the system's certificate store");
  parser.addString("out", &out, "", "file for the signed access profile");
  if (auto code = parseOptions(parser, args)) {
    return *code;
  }
  // Gateway, identity issuer, enrollment URL, CA file, key and output have no defaults and must
  // all be given.
  if (!required(parser, {{"key", &key_file},
                         {"key-id", &key_id},
                         {"channel", &channel},
                         {"gateway", &gateway},
                         {"identity-issuer", &identity_issuer},
                         {"enrollment", &enrollment},
                         {"ca", &ca_file},
                         {"out", &out}})) {
    return 2;
  }
  AccessProfileFields fields;
  const char* sequence_end = sequence_text.data() + sequence_text.size();
  // Parsed straight into fields.sequence, so the accepted range is that of its type; trailing text
  // or an out-of-range value is refused.
  const auto [end, ec] = std::from_chars(sequence_text.data(), sequence_end, fields.sequence);
  if (ec != std::errc() || end != sequence_end) {
    std::cerr << "-sequence must be an unsigned number: " << sequence_text << "\n";
    return 2;
  }
  // Both times are checked before the key or CA file is read, so a bad time stops the command
  // before any file is opened.
  if (!validTime("not-before", not_before) || !validTime("expires-at", expires_at)) {
    return 2;
  }

  auto key = SigningKey::fromFile(key_file);
  if (!key) {
    return report(key.error());
  }
  auto ca_text = readFile(ca_file);
  if (!ca_text) {
    return report(ca_text.error());
  }
  // The CA file must hold a certificate that certificateFromPem accepts; the PEM and SHA-256 taken
  // from that parse, not the raw file text, go into the profile.
  auto authority = certificateFromPem(*ca_text);
  if (!authority) {
    return report(Error::plain("read " + ca_file).wrap(authority.error()));
  }
  fields.channel = channel;
  fields.not_before = not_before;
  fields.expires_at = expires_at;
  fields.gateway = gateway;
  fields.identity_issuer = identity_issuer;
  fields.enrollment = enrollment;
  fields.gateway_ca_pem = authority->pem;
  fields.gateway_ca_sha256 = authority->sha256;
  fields.enrollment_system_trust = system_trust;

  // The payload is built from the fields and then signed under key_id; the resulting envelope is
  // written with mode 0644, like a certificate.
  auto payload = accessProfilePayload(fields);
  if (!payload) {
    return report(payload.error());
  }
  auto envelope = signAccessEnvelope(*key, key_id, *payload);
  if (!envelope) {
    return report(envelope.error());
  }
  if (auto written = writeFile(out, *envelope, kPublicFile); !written) {
    return report(written.error());
  }
  return 0;
}

// Unlike access, this builds nothing: the file's bytes are signed exactly as read, with no check
// of their content.
int signAccessCommand(const std::vector<std::string>& args) {
  OptionParser parser("veraro-sign sign-access");
  std::string key_file;
  std::string key_id;
  std::string payload_file;
  std::string out;
  parser.addString("key", &key_file, "", "Ed25519 signing key (PEM)");
  parser.addString("key-id", &key_id, build::kAccessKeyID, "identifier of the signing key");
  parser.addString("payload", &payload_file, "", "payload file, signed byte for byte");
  parser.addString("out", &out, "", "file for the signed access profile");
  if (auto code = parseOptions(parser, args)) {
    return *code;
  }
  if (!required(parser, {{"key", &key_file}, {"payload", &payload_file}, {"out", &out}})) {
    return 2;
  }
  auto key = SigningKey::fromFile(key_file);
  if (!key) {
    return report(key.error());
  }
  auto payload = readFile(payload_file);
  if (!payload) {
    return report(payload.error());
  }
  auto envelope = signAccessEnvelope(*key, key_id, *payload);
  if (!envelope) {
    return report(envelope.error());
  }
  if (auto written = writeFile(out, *envelope, kPublicFile); !written) {
    return report(written.error());
  }
  return 0;
}

constexpr std::string_view kUsage =
    "Usage: veraro-sign <command> [options]\n"
    "Commands:\n"
    "  keygen       make an Ed25519 access signing key; prints its public key\n"
    "  ca           make a self-signed test certificate authority; prints its SHA-256\n"
    "  access       write and sign an access profile\n"
    "  sign-access  sign a payload file as it is\n"
    "Run veraro-sign <command> -h for a command's options.\n";

int run(const std::vector<std::string>& args) {
  using Command = std::function<int(const std::vector<std::string>&)>;
  // Commands are matched by exact name against the first argument, and the remaining arguments go
  // to that command's own parser.
  const std::vector<std::pair<std::string_view, Command>> commands = {
      {"keygen", keygen}, {"ca", ca}, {"access", access}, {"sign-access", signAccessCommand}};
  // With no arguments at all, usage goes to standard error with exit 2, whereas an explicit help
  // flag prints it to standard output with exit 0.
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  for (const auto& [name, command] : commands) {
    if (args.front() == name) {
      return command(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  if (args.front() == "-h" || args.front() == "-help" || args.front() == "--help") {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << "unknown command: " << args.front() << "\n" << kUsage;
  return 2;
}

}  // namespace
}  // namespace veraro::testbed

int main(int argc, char** argv) {
  return veraro::testbed::run(std::vector<std::string>(argv + 1, argv + argc));
}
