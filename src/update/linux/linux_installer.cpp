/*
 * Installs a signed MSI package on Linux by checking it and then writing its version into a
 * product directory. verifyPackage checks, in order, the size and SHA-256 against the release, the
 * Authenticode signature, the single signer certificate against the pinned publisher, and the
 * ProductCode. install writes nothing until that passes. observe reads the version back together
 * with the boot id. Both external tools run through runTool, which collects their output and kills
 * them when the context ends.
 */
#include "update/linux/linux_installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "base/openssl_ptr.hpp"
#include "base/random.hpp"

extern char** environ;

namespace veraro {
namespace {

// Output past this is dropped, but the pipe is still read to its end so the tool never blocks on a
// full pipe. The chunk that crosses the limit is kept whole: 1048575 bytes plus a 4096-byte read
// leaves 1052671.
constexpr std::size_t kToolOutputLimit = 1 << 20;

struct ToolRun {
  // -1 stays only on failure paths; a finished run holds the exit status, or 128 plus the signal
  // number, so SIGKILL gives 137.
  int exit_code = -1;
  std::string output;
};

// Runs `program` with `args` to its end, its standard output collected (at
// most kToolOutputLimit bytes), standard error discarded; killed when `ctx`
// ends.
Result<ToolRun> runTool(const Context& ctx, const std::filesystem::path& program,
                        const std::vector<std::string>& args) {
  int fds[2];
  // Both ends close on exec; the dup2 in the child gives standard output a copy without that flag,
  // so the tool holds only that one writer.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return fail(Error::fromErrno("pipe", errno));
  }
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end before reading; while it held one, read would never return end
  // of file and the loop would not finish.
  writeEnd.reset();
  if (spawned != 0) {
    return fail(Error::fromErrno("start " + argv_text[0], spawned));
  }
  ToolRun run;
  std::array<char, 4096> buffer{};
  bool killed = false;
  for (;;) {
    if (ctx.done() && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // The 100 ms timeout bounds how long a silent tool runs after ctx ends; after the kill the
    // pipe's writer closes and read returns 0.
    pollfd pfd{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    if (run.output.size() < kToolOutputLimit) {
      run.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  // Reaps the child on every path past the spawn, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A killed run is an error wrapping the context's own error, whatever status the tool left.
  if (killed) {
    return fail(Error(Code::Unavailable, argv_text[0] + " stopped").wrap(*ctx.err()));
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::string trimmed(std::string_view text) {
  // Strips space, tab, CR and LF at both ends; text made only of those becomes empty.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

Error trust(std::string why) {
  return Error(Code::Trust, "package refused: " + why);
}

// Size and SHA-256 of the package read through one descriptor, no link
// followed.
Status checkPackageBytes(const std::filesystem::path& package, const ReleaseMetadata& metadata) {
  // Type, size and bytes all come from this one descriptor, so the file whose size is checked is
  // the file that is hashed; a symbolic link at the name fails the open.
  UniqueFd fd(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(trust("not a regular file"));
  }
  if (st.st_size != metadata.size) {
    return fail(trust("size differs from the release"));
  }
  MdCtxPtr digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error::fromOpenSSL("SHA-256"));
  }
  // Reading up to one byte past the expected size catches a file that grew after fstat: for size
  // 100, up to 101 bytes are hashed, and an extra byte changes the digest.
  const auto limit = static_cast<std::uint64_t>(metadata.size) + 1;
  std::uint64_t total = 0;
  std::vector<std::uint8_t> block(32768);
  while (total < limit) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - total));
    const ssize_t n = ::read(fd.get(), block.data(), want);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return fail(trust("unreadable"));
    }
    if (n == 0) {
      break;
    }
    EVP_DigestUpdate(digest.get(), block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), md.data(), &size);
  // The digest is compared as hex text, so metadata.sha256 must use hexEncode's letter case.
  if (hexEncode(std::span<const std::uint8_t>(md.data(), size)) != metadata.sha256) {
    return fail(trust("digest differs from the release"));
  }
  return {};
}

// The SHA-256 of the signer certificate of a DER PKCS#7 signature.
Result<std::string> signerDigest(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  OpenSSLPtr<PKCS7, PKCS7_free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) {
    return fail(trust("undecodable signature"));
  }
  // With no extra certificates and flags 0, the signers are looked up among the signature's own
  // certificates. The stack is freed alone because its certificates stay owned by p7.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return fail(trust("not exactly one signer certificate"));
  }
  X509* signer = sk_X509_value(signers, 0);
  unsigned char* raw = nullptr;
  // i2d_X509 allocates the DER copy into raw. The hash covers the whole certificate, so the pin
  // matches one exact certificate rather than only its key.
  const int length = i2d_X509(signer, &raw);
  sk_X509_free(signers);
  if (length <= 0) {
    return fail(trust("unreadable signer certificate"));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  const bool hashed = EVP_Digest(raw, static_cast<std::size_t>(length), md.data(), &size,
                                 EVP_sha256(), nullptr) == 1;
  OPENSSL_free(raw);
  if (!hashed) {
    return fail(Error::fromOpenSSL("SHA-256"));
  }
  return hexEncode(std::span<const std::uint8_t>(md.data(), size));
}

class LinuxInstaller final : public PackageInstaller {
 public:
  LinuxInstaller(Config config, LinuxInstallerSettings settings)
      : config_(std::move(config)), settings_(std::move(settings)) {}

  Result<InstallOutcome> install(const Context& ctx, const std::filesystem::path& package,
                                 const ReleaseMetadata& metadata) override {
    // Nothing is written until the package passes every check.
    if (auto verified = verifyPackage(ctx, config_, settings_, package, metadata); !verified) {
      return fail(verified.error());
    }
    // What Windows Installer would do: the product's version changes.
    std::error_code ec;
    std::filesystem::create_directories(settings_.product_dir, ec);
    if (auto written = replaceFile(settings_.product_dir / kVersionFile, metadata.version);
        !written) {
      return fail(Error(Code::Recovery, "install the package").wrap(written.error()));
    }
    // When the marker exists, the version is not read back; an error while checking for it counts
    // as no marker.
    const bool restart = std::filesystem::exists(settings_.product_dir / kRestartMarker, ec) && !ec;
    if (restart) {
      return InstallOutcome::RestartRequired;
    }
    auto confirmed = installedVersion();
    if (!confirmed || *confirmed != metadata.version) {
      return fail(Code::Recovery, "the installed version is not the package's");
    }
    return InstallOutcome::Installed;
  }

  [[nodiscard]] bool canObserve() const override { return true; }

  Result<InstallationObservation> observe(const Context& ctx) override {
    if (ctx.done()) {
      return fail(*ctx.err());
    }
    auto version = installedVersion();
    if (!version) {
      return fail(version.error());
    }
    // The boot id is read with a 256-byte bound and trimmed of its newline.
    auto boot = readFileLimited(settings_.boot_id_file, 256);
    if (!boot) {
      return fail(Error(Code::Recovery, "read the boot id").wrap(boot.error()));
    }
    return InstallationObservation{*version, trimmed(*boot)};
  }

 private:
  Result<std::string> installedVersion() const {
    const auto path = settings_.product_dir / kVersionFile;
    std::error_code ec;
    // A missing version file yields an empty version, not an error. symlink_status sees a dangling
    // link as present, so readFileLimited then decides.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
      return std::string{};
    }
    auto text = readFileLimited(path, 256);
    if (!text) {
      return fail(Error(Code::Recovery, "read the installed version").wrap(text.error()));
    }
    return trimmed(*text);
  }

  const Config config_;
  const LinuxInstallerSettings settings_;
};

}  // namespace

Status verifyPackage(const Context& ctx, const Config& config,
                     const LinuxInstallerSettings& settings, const std::filesystem::path& package,
                     const ReleaseMetadata& metadata) {
  // The context is checked once here; after that, only runTool watches it while a tool runs.
  if (ctx.done()) {
    return fail(*ctx.err());
  }
  if (auto bytes = checkPackageBytes(package, metadata); !bytes) {
    return bytes;
  }
  // Authenticode: the signature must verify over the package and chain to
  // a trusted root (what Windows reports as status Valid).
  auto verified =
      runTool(ctx, settings.osslsigncode,
              {"verify", "-in", package.string(), "-CAfile", settings.trusted_ca_file.string()});
  if (!verified) {
    return fail(Error(Code::Trust, "check the package signature").wrap(verified.error()));
  }
  if (verified->exit_code != 0) {
    return fail(trust("the Authenticode signature is not valid"));
  }
  // A random name beside the package keeps this extraction apart from a file left by another run.
  auto suffix = randomHex(8);
  if (!suffix) {
    return fail(suffix.error());
  }
  const auto signature = package.parent_path() / (".signature-" + *suffix + ".der");
  // Its destructor deletes the extracted signature on every return below, ignoring errors,
  // including when extraction fails part way.
  struct RemoveSignature {
    std::filesystem::path path;
    ~RemoveSignature() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } removeSignature{signature};
  auto extracted =
      runTool(ctx, settings.osslsigncode,
              {"extract-signature", "-in", package.string(), "-out", signature.string()});
  if (!extracted || extracted->exit_code != 0) {
    return fail(trust("no signature to extract"));
  }
  auto der = readFileLimited(signature, 1 << 20);
  if (!der) {
    return fail(trust("unreadable signature"));
  }
  auto digest = signerDigest(*der);
  if (!digest) {
    return fail(digest.error());
  }
  // Both sides are hex text; installerConfigured requires the pinned value to be 64 characters.
  if (*digest != config.publisher_sha256) {
    return fail(trust("the signer is not the pinned publisher"));
  }
  auto properties = runTool(ctx, settings.msiinfo, {"export", package.string(), "Property"});
  if (!properties || properties->exit_code != 0) {
    return fail(trust("unreadable package database"));
  }
  // After trimming, a line must equal this exactly, letter case included; any one matching line is
  // enough.
  const std::string wanted = "ProductCode\t" + config.msi_product_code;
  bool found = false;
  std::string_view rest = properties->output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string line = trimmed(rest.substr(0, end));
    found = found || line == wanted;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  if (!found) {
    return fail(trust("the package is another product"));
  }
  return {};
}

std::shared_ptr<PackageInstaller> newLinuxInstaller(const Config& config,
                                                    LinuxInstallerSettings settings) {
  return std::make_shared<LinuxInstaller>(config, std::move(settings));
}

}  // namespace veraro
