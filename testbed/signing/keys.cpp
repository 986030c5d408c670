/*
 * Holds an Ed25519 key behind a shared_ptr whose deleter is EVP_PKEY_free, so copies of a
 * SigningKey share one key. Keys come from generation, PEM text, or a file that is read whole and
 * passed to fromPem, which refuses other key types. The key goes out as PKCS#8 PEM in secure
 * memory, raw public bytes or their Base64, and plain Ed25519 signatures.
 */
#include "signing/keys.hpp"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "signing/openssl_handles.hpp"

namespace veraro::testbed {
namespace {

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
  // The key is freed when the last SigningKey sharing it is gone.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

std::filesystem::path developmentKeyPath() {
  return VERARO_TESTBED_DEV_KEY_PATH;
}

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) {
    return fail(Error::fromOpenSSL("generate Ed25519 key"));
  }
  return SigningKey(share(key));
}

Result<SigningKey> SigningKey::fromPem(std::string_view pem) {
  detail::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return fail(Error::fromOpenSSL("read private key"));
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    return fail(Error::fromOpenSSL("read private key"));
  }
  // Wrapped before the type check so a refused key is still freed.
  auto shared = share(key);
  if (EVP_PKEY_is_a(key, "ED25519") != 1) {
    return fail(Error::plain("private key is not an Ed25519 key"));
  }
  return SigningKey(std::move(shared));
}

Result<SigningKey> SigningKey::fromFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return fail(Error::plain("open " + path.string()));
  }
  std::ostringstream text;
  text << file.rdbuf();
  // Reading to the end sets the end-of-file flag; only a failure short of the end counts as a read
  // error.
  if (!file && !file.eof()) {
    return fail(Error::plain("read " + path.string()));
  }
  // The file text is held as a SecretString, the same type privateKeyPem returns.
  SecretString pem(std::move(text).str());
  return fromPem(pem.view());
}

Result<SecretString> SigningKey::privateKeyPem() const {
  // Secure memory so the PEM text is wiped when the BIO goes.
  detail::BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error::fromOpenSSL("write private key"));
  }
  return SecretString(detail::bioText(bio.get()));
}

Result<Bytes> SigningKey::publicKey() const {
  std::size_t size = 0;
  // A null buffer only asks for the size (32 bytes for Ed25519); the second call fills it.
  if (EVP_PKEY_get_raw_public_key(key_.get(), nullptr, &size) != 1) {
    return fail(Error::fromOpenSSL("read public key"));
  }
  Bytes raw(size);
  if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size) != 1) {
    return fail(Error::fromOpenSSL("read public key"));
  }
  raw.resize(size);
  return raw;
}

Result<std::string> SigningKey::publicKeyBase64() const {
  auto raw = publicKey();
  if (!raw) {
    return fail(raw.error());
  }
  return base64(*raw);
}

Result<Bytes> SigningKey::sign(std::span<const std::uint8_t> message) const {
  detail::MdCtxPtr context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // The digest is left null because Ed25519 signs the message itself in one shot; the first
  // EVP_DigestSign only reports the signature size (64), the second writes it.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return fail(Error::fromOpenSSL("sign"));
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
    return fail(Error::fromOpenSSL("sign"));
  }
  signature.resize(size);
  return signature;
}

}  // namespace veraro::testbed
