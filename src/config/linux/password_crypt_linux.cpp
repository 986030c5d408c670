// Linux counterpart of the Windows data-protection API: AES-256-GCM under a
// 256-bit key that belongs to the calling account. The key lives in a file
// owned by the account with mode 0600, so only that account (and root) can
// open what it protected; the entropy is the additional authenticated data,
// so a secret only opens under the context it was protected with.
//
// Stored form: 12-byte nonce || ciphertext || 16-byte tag.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "base/openssl_ptr.hpp"
#include "base/secret.hpp"
#include "config/password_crypt.hpp"

namespace veraro {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<std::uint8_t, kKeyBytes>;

// Zeroes the key when it goes out of scope.
struct KeyGuard {
  Key& key;
  ~KeyGuard() { secureZero(key.data(), key.size()); }
};

std::unexpected<Error> cryptError(std::string detail) {
  return fail(Code::Config, "secret key: " + std::move(detail));
}
std::unexpected<Error> cryptErrno(std::string what, int value) {
  return fail(Error(Code::Config, "secret key").wrap(Error::fromErrno(std::move(what), value)));
}

std::string environment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): only tests set the environment, between cases.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Result<std::filesystem::path> homeDirectory() {
  if (std::string home = environment("HOME"); !home.empty()) {
    return std::filesystem::path(home);
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return cryptError("no home directory for the account");
  }
  return std::filesystem::path(found->pw_dir);
}

// $VERARO_SECRET_KEY_DIR (tests) wins; root keeps its key in /var/lib, other
// accounts in their XDG data directory.
Result<std::filesystem::path> keyDirectory() {
  if (std::string dir = environment("VERARO_SECRET_KEY_DIR"); !dir.empty()) {
    return std::filesystem::path(dir);
  }
  if (::geteuid() == 0) {
    return std::filesystem::path("/var/lib/veraro");
  }
  if (std::string data = environment("XDG_DATA_HOME"); !data.empty() && data.front() == '/') {
    return std::filesystem::path(data) / "veraro";
  }
  auto home = homeDirectory();
  if (!home) {
    return std::unexpected(home.error());
  }
  return *home / ".local" / "share" / "veraro";
}

Status makeDirectories(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& element : directory) {
    current /= element;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return cryptErrno("mkdir " + pathText(current), errno);
    }
  }
  return {};
}

Status readAll(int fd, std::span<std::uint8_t> out, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return cryptErrno("read " + pathText(path), errno);
    }
    if (n == 0) {
      return cryptError("short key file " + pathText(path));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status writeAll(int fd, std::span<const std::uint8_t> data, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return cryptErrno("write " + pathText(path), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads the key; ENOENT is reported through `missing` so that the caller can
// create it. The file must be a regular file of exactly 32 bytes, owned by
// the calling account and readable and writable by it alone.
Status readKey(const std::filesystem::path& path, Key& key, bool& missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return cryptErrno("open " + pathText(path), errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return cryptErrno("stat " + pathText(path), errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return cryptError(pathText(path) + " is not a regular file");
  }
  if (info.st_uid != ::geteuid()) {
    return cryptError(pathText(path) + " is owned by another account");
  }
  if ((info.st_mode & 07777) != 0600) {
    return cryptError(pathText(path) + " must have mode 0600");
  }
  if (info.st_size != static_cast<off_t>(kKeyBytes)) {
    return cryptError(pathText(path) + " has the wrong size");
  }
  return readAll(fd.get(), key, path);
}

// Writes a fresh key under a temporary name and links it into place. link
// refuses an existing name, so when two processes race only one key is ever
// published and the loser reads the winner's.
Status createKey(const std::filesystem::path& path) {
  const std::filesystem::path directory = path.parent_path();
  if (auto made = makeDirectories(directory); !made) {
    return made;
  }
  Key key{};
  KeyGuard guard{key};
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail(Error(Code::Config, "secret key").wrap(Error::fromOpenSSL("random key")));
  }
  std::array<std::uint8_t, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return fail(Error(Code::Config, "secret key").wrap(Error::fromOpenSSL("random name")));
  }
  // Appended piece by piece: GCC 12 reports a false overlap in the inlined
  // `"." + std::string` of an optimised build.
  std::string name(".");
  name += path.filename().string();
  name += '-';
  name += hexEncode(suffix);
  name += ".tmp";
  const std::filesystem::path temp = directory / name;
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return cryptErrno("create " + pathText(temp), errno);
    }
    Status written = [&]() -> Status {
      // The umask may have taken bits away; the mode must be exactly 0600.
      if (::fchmod(fd.get(), 0600) != 0) {
        return cryptErrno("chmod " + pathText(temp), errno);
      }
      if (auto s = writeAll(fd.get(), key, temp); !s) {
        return s;
      }
      if (::fsync(fd.get()) != 0) {
        return cryptErrno("fsync " + pathText(temp), errno);
      }
      return {};
    }();
    if (!written) {
      ::unlink(temp.c_str());
      return written;
    }
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    return cryptErrno("link " + pathText(path), link_errno);
  }
  if (linked == 0) {
    if (UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir.get() >= 0) {
      ::fsync(dir.get());
    }
  }
  return {};
}

Status loadOrCreateKey(Key& key) {
  auto directory = keyDirectory();
  if (!directory) {
    return std::unexpected(directory.error());
  }
  const std::filesystem::path path = *directory / ("secret-key-" + std::to_string(::geteuid()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool missing = false;
    if (auto read = readKey(path, key, missing); !read || !missing) {
      return read;
    }
    if (auto created = createKey(path); !created) {
      return created;
    }
  }
  return cryptError("key file " + pathText(path) + " vanished while it was created");
}

std::unexpected<Error> openSSLError(std::string what) {
  return fail(Error(Code::Config, "secret").wrap(Error::fromOpenSSL(std::move(what))));
}

int intSize(std::size_t size) {
  return static_cast<int>(size);  // sizes are bounded far below INT_MAX by the caller
}

Result<Bytes> seal(const Key& key, std::span<const std::uint8_t> plain,
                   std::span<const std::uint8_t> aad) {
  Bytes out(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(out.data(), intSize(kNonceBytes)) != 1) {
    return openSSLError("nonce");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(), intSize(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &length, plain.data(),
                        intSize(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + plain.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, intSize(kTagBytes),
                          out.data() + kNonceBytes + plain.size()) != 1) {
    return openSSLError("encrypt");
  }
  return out;
}

Result<Bytes> openSealed(const Key& key, std::span<const std::uint8_t> sealed,
                         std::span<const std::uint8_t> aad) {
  if (sealed.size() < kNonceBytes + kTagBytes) {
    return fail(Code::Config, "secret: protected data too short");
  }
  const std::size_t text_size = sealed.size() - kNonceBytes - kTagBytes;
  const std::uint8_t* text = sealed.data() + kNonceBytes;
  // EVP wants a writable tag buffer.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(text + text_size, kTagBytes, tag.begin());
  Bytes plain(text_size);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(), intSize(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &length, text, intSize(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, intSize(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + text_size, &length) != 1) {
    secureZero(plain);
    return fail(Code::Config, "secret: cannot be opened (other account or context, or damaged)");
  }
  return plain;
}

class LinuxPasswordCrypt final : public PasswordCrypt {
 public:
  Result<Bytes> crypt(std::span<const std::uint8_t> data, std::span<const std::uint8_t> entropy,
                      CryptDirection direction) override {
    if (data.size() > INT_MAX / 2 || entropy.size() > INT_MAX / 2) {
      return fail(Code::Config, "secret: data too large");
    }
    Key key{};
    KeyGuard guard{key};
    if (auto loaded = loadOrCreateKey(key); !loaded) {
      return std::unexpected(loaded.error());
    }
    return direction == CryptDirection::Unprotect ? openSealed(key, data, entropy)
                                                  : seal(key, data, entropy);
  }
};

}  // namespace

std::unique_ptr<PasswordCrypt> makeSystemPasswordCrypt() {
  return std::make_unique<LinuxPasswordCrypt>();
}

}  // namespace veraro
