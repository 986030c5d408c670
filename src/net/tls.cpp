#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "net/trust_store.hpp"

namespace veraro::net {
namespace {

using SslCtxPtr = OpenSSLPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSSLPtr<SSL, SSL_free>;

// The protocol list of ALPN in its wire form: a length byte, then the name.
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// TLS records carry at most 16 KiB of plaintext. Records leave and arrive
// up to kGatherSize at a time: one system call for several records.
constexpr std::size_t kRecordSize = 16384;
constexpr std::size_t kGatherSize = 4 * kRecordSize;
constexpr std::size_t kCipherBufferSize = kGatherSize + 4 * 512;

// Leaves the bytes a vector grows by uninitialised: the buffers below are
// written by OpenSSL or the transport right after they grow, so clearing
// them first would only cost time.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  explicit UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using CipherBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// The most recent OpenSSL failure, with its reason in the text.
Error openSSLError(std::string what) {
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    what.append(": ").append(reason != nullptr ? reason : "unknown failure");
  }
  return Error::fromOpenSSL(std::move(what));
}

// Keys are never read interactively: an encrypted key fails to load.
int noPassword(char*, int, int, void*) {
  return 0;
}

BioPtr memoryReader(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(),
                                static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX))));
}

// Every certificate in PEM text; at least one.
Result<std::vector<X509Ptr>> readCertificates(std::string_view pem, std::string_view what) {
  BioPtr bio = memoryReader(pem);
  if (!bio) {
    return fail(openSSLError("read " + std::string(what)));
  }
  std::vector<X509Ptr> certificates;
  for (;;) {
    X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
    if (certificate) {
      certificates.push_back(std::move(certificate));
      continue;
    }
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;  // no further block
    }
    return fail(openSSLError("read " + std::string(what)));
  }
  if (certificates.empty()) {
    return fail(Error::plain(std::string(what) + ": no certificate"));
  }
  return certificates;
}

Result<PkeyPtr> readPrivateKey(SecretString& key_pem) {
  BioPtr bio = memoryReader(key_pem.view());
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr);
  bio.reset();
  key_pem.wipe();
  if (!key) {
    return fail(openSSLError("read the private key"));
  }
  return key;
}

// Installs a certificate chain (leaf first) and its key.
Status useCertificate(SSL_CTX* ctx, std::string_view chain_pem, SecretString& key_pem) {
  auto key = readPrivateKey(key_pem);
  if (!key) {
    return fail(key.error());
  }
  auto chain = readCertificates(chain_pem, "the certificate");
  if (!chain) {
    return fail(chain.error());
  }
  if (SSL_CTX_use_certificate(ctx, (*chain)[0].get()) != 1) {
    return fail(openSSLError("use the certificate"));
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return fail(openSSLError("add an intermediate certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fail(openSSLError("the certificate and its private key do not match"));
  }
  return {};
}

Status addAnchors(SSL_CTX* ctx, std::string_view pem, std::string_view what) {
  auto anchors = readCertificates(pem, what);
  if (!anchors) {
    return fail(anchors.error());
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& anchor : *anchors) {
    if (X509_STORE_add_cert(store, anchor.get()) != 1) {
      return fail(openSSLError("add a trust anchor"));
    }
  }
  return {};
}

Result<SslCtxPtr> newContext(const SSL_METHOD* method, int min_version, int max_version) {
  SslCtxPtr ctx(SSL_CTX_new(method));
  if (!ctx) {
    return fail(openSSLError("create the TLS context"));
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1) {
    return fail(openSSLError("set the TLS version"));
  }
  return ctx;
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* out_length,
                 const unsigned char* offered, unsigned int offered_length, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, kAlpnHttp11, sizeof kAlpnHttp11, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// ---- The session -----------------------------------------------------------

// The records OpenSSL writes, gathered where the session sends them from: a
// BIO of this kind appends them to `records` (under the session's ssl_mu_),
// which spares the copy out of a memory BIO before every send.
struct RecordSink {
  CipherBytes records;
};

int recordSinkWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  if (length <= 0) {
    return 0;
  }
  CipherBytes& records = static_cast<RecordSink*>(BIO_get_data(bio))->records;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  records.insert(records.end(), bytes, bytes + length);
  return length;
}

long recordSinkControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<RecordSink*>(BIO_get_data(bio))->records.size());
    default:
      return 0;
  }
}

// The records the transport brought, read by OpenSSL through a BIO of this
// kind straight from the buffer the transport reads into: [start, end) of
// `bytes` waits to be read (under the session's ssl_mu_).
struct RecordSource {
  CipherBytes bytes = CipherBytes(kCipherBufferSize);
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;  // the transport ended: no more bytes will come
};

int recordSourceRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto* source = static_cast<RecordSource*>(BIO_get_data(bio));
  const std::size_t waiting = source->end - source->start;
  if (waiting == 0) {
    if (source->eof) {
      return 0;
    }
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t count = std::min(waiting, static_cast<std::size_t>(std::max(length, 0)));
  std::memcpy(data, source->bytes.data() + source->start, count);
  source->start += count;
  return static_cast<int>(count);
}

long recordSourceControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  const auto* source = static_cast<const RecordSource*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(source->end - source->start);
    case BIO_CTRL_EOF:
      return source->eof && source->start == source->end ? 1 : 0;
    default:
      return 0;
  }
}

int recordSinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A BIO kind of ours: made once for the process by the caller's static, with
// the functions `setup` sets; null when OpenSSL cannot make it.
template <class Setup>
BIO_METHOD* newRecordMethod(const char* name, Setup setup) {
  BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (made != nullptr) {
    setup(made);
    BIO_meth_set_create(made, recordSinkCreate);
  }
  return made;
}

const BIO_METHOD* recordSourceMethod() {
  static BIO_METHOD* const method = newRecordMethod("veraro TLS records in", [](BIO_METHOD* m) {
    BIO_meth_set_read(m, recordSourceRead);
    BIO_meth_set_ctrl(m, recordSourceControl);
  });
  return method;
}

const BIO_METHOD* recordSinkMethod() {
  static BIO_METHOD* const method = newRecordMethod("veraro TLS records", [](BIO_METHOD* m) {
    BIO_meth_set_write(m, recordSinkWrite);
    BIO_meth_set_ctrl(m, recordSinkControl);
  });
  return method;
}

// One TLS session over a transport stream, driven through memory BIOs: the
// session's records are moved to and from the transport by this class, so
// every wait is the transport's, with its deadlines and cancellation.
//
// Locks: read_mu_ admits one reader and write_mu_ one writer; ssl_mu_ guards
// the SSL object and its BIOs for the short time of each OpenSSL call.
// write_mu_ is taken before ssl_mu_ and also orders the records put on the
// transport. Records that a read produces (such as the answer to a key
// update) are sent by the reader when no writer is busy, and otherwise by
// the writer when it is done.
class TLSSession final : public TLSStream {
 public:
  TLSSession(std::unique_ptr<Stream> transport, SslPtr ssl)
      : transport_(std::move(transport)), ssl_(std::move(ssl)) {
    BIO* in = recordSourceMethod() != nullptr ? BIO_new(recordSourceMethod()) : nullptr;
    BIO* out = recordSinkMethod() != nullptr ? BIO_new(recordSinkMethod()) : nullptr;
    if (in != nullptr) {
      BIO_set_data(in, &source_);
    }
    if (out != nullptr) {
      BIO_set_data(out, &sink_);
    }
    SSL_set_bio(ssl_.get(), in, out);
  }

  ~TLSSession() override { close(); }

  // Runs the handshake; the transport is closed when it fails.
  Status handshake(const Context& ctx, std::chrono::milliseconds timeout) {
    transport_->setDeadline(Clock::now() + timeout);
    auto done = runHandshake(ctx);
    if (!done) {
      transport_->close();
      return done;
    }
    transport_->setDeadline(std::nullopt);
    handshake_done_ = true;
    return {};
  }

  Result<std::size_t> read(const Context& ctx, std::span<std::uint8_t> buffer) override {
    if (buffer.empty()) {
      return std::size_t{0};
    }
    std::lock_guard read_lock(read_mu_);
    if (closed_) {
      return fail(closedError("TLS read"));
    }
    if (read_failed_) {
      return fail(Error::plain("TLS read: the session failed earlier"));
    }
    for (;;) {
      std::size_t n = 0;
      int error = SSL_ERROR_NONE;
      bool produced = false;
      std::optional<Error> failure;
      {
        std::lock_guard ssl_lock(ssl_mu_);
        ERR_clear_error();
        const int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        if (rc != 1) {
          error = SSL_get_error(ssl_.get(), rc);
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
            failure = openSSLError("TLS read");
          }
        }
        produced = !sink_.records.empty();
      }
      if (produced) {
        output_pending_ = true;
        flushPending();
      }
      if (error == SSL_ERROR_NONE) {
        return n;
      }
      if (error == SSL_ERROR_ZERO_RETURN) {
        return std::size_t{0};
      }
      if (failure) {
        read_failed_ = true;
        return fail(closed_ ? closedError("TLS read") : *failure);
      }
      // SSL_ERROR_WANT_READ: more records are needed.
      if (transport_eof_) {
        read_failed_ = true;
        return fail(Error::plain("TLS read: the connection ended without close_notify"));
      }
      auto got = readTransport(ctx);
      if (!got) {
        return fail(got.error());
      }
      if (*got == 0) {
        transport_eof_ = true;
      }
    }
  }

  using Stream::write;
  Status write(const Context& ctx, std::span<const std::uint8_t> data) override {
    {
      std::lock_guard write_lock(write_mu_);
      if (auto usable = writable("TLS write"); !usable) {
        return usable;
      }
      // The records of one write leave together, up to kGatherSize at a
      // time: one system call instead of one per record.
      std::size_t done = 0;
      while (done < data.size()) {
        const std::size_t chunk = std::min(kRecordSize, data.size() - done);
        std::size_t written = 0;
        bool send = false;
        {
          std::lock_guard ssl_lock(ssl_mu_);
          ERR_clear_error();
          if (SSL_write_ex(ssl_.get(), data.data() + done, chunk, &written) != 1) {
            write_broken_ = true;
            return fail(openSSLError("TLS write"));
          }
          done += written;
          send = done == data.size() || sink_.records.size() >= kGatherSize;
          if (send) {
            takeOutput(cipher_out_);
          }
        }
        if (!send) {
          continue;
        }
        if (auto sent = transport_->write(ctx, cipher_out_); !sent) {
          // Part of a record may have gone: the session cannot write again.
          write_broken_ = true;
          return sent;
        }
      }
    }
    flushPending();
    return {};
  }

  Status closeWrite() override {
    std::lock_guard write_lock(write_mu_);
    if (write_closed_) {
      return {};
    }
    if (auto usable = writable("TLS close write"); !usable) {
      return usable;
    }
    {
      std::lock_guard ssl_lock(ssl_mu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());
      takeOutput(cipher_out_);
    }
    write_closed_ = true;
    if (auto sent = transport_->write(Context::background(), cipher_out_); !sent) {
      write_broken_ = true;
      return sent;
    }
    return {};
  }

  void close() override {
    if (closed_.exchange(true)) {
      return;
    }
    // Say goodbye when that cannot block: no writer busy, and only briefly.
    if (std::unique_lock write_lock(write_mu_, std::try_to_lock);
        write_lock && handshake_done_ && !write_closed_ && !write_broken_) {
      // cipher_out_ is this holder of write_mu_'s: it and the sink swap
      // their buffers, so that neither allocates again.
      CipherBytes& alert = cipher_out_;
      {
        std::lock_guard ssl_lock(ssl_mu_);
        ERR_clear_error();
        (void)SSL_shutdown(ssl_.get());
        takeOutput(alert);
      }
      write_closed_ = true;
      transport_->setWriteDeadline(Clock::now() + std::chrono::milliseconds(100));
      (void)transport_->write(Context::background(), alert);
    }
    transport_->close();
  }

  void setReadDeadline(Deadline deadline) override { transport_->setReadDeadline(deadline); }
  void setWriteDeadline(Deadline deadline) override { transport_->setWriteDeadline(deadline); }
  [[nodiscard]] SocketAddress remoteAddress() const override { return transport_->remoteAddress(); }

  [[nodiscard]] std::string alpnProtocol() const override {
    std::lock_guard ssl_lock(ssl_mu_);
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
    return protocol == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(protocol), length);
  }

  [[nodiscard]] std::optional<std::string> peerCommonName() const override {
    std::lock_guard ssl_lock(ssl_mu_);
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    if (peer == nullptr) {
      return std::nullopt;
    }
    const X509_NAME* subject = X509_get_subject_name(peer);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0) {
      return std::string();
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
      return std::string();
    }
    std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return name;
  }

 private:
  Status runHandshake(const Context& ctx) {
    for (;;) {
      int rc = 0;
      int error = SSL_ERROR_NONE;
      std::optional<Error> failure;
      {
        std::lock_guard ssl_lock(ssl_mu_);
        ERR_clear_error();
        rc = SSL_do_handshake(ssl_.get());
        if (rc != 1) {
          error = SSL_get_error(ssl_.get(), rc);
          if (error != SSL_ERROR_WANT_READ) {
            failure = handshakeError();
          }
        }
        takeOutput(cipher_out_);
      }
      // Send what the step produced, an alert included.
      if (!cipher_out_.empty()) {
        auto sent = transport_->write(ctx, cipher_out_);
        if (!sent && !failure) {
          return fail(Error::plain("TLS handshake").wrap(sent.error()));
        }
      }
      if (failure) {
        return fail(*failure);
      }
      if (rc == 1) {
        return {};
      }
      auto got = readTransport(ctx);
      if (!got) {
        return fail(Error::plain("TLS handshake").wrap(got.error()));
      }
      if (*got == 0) {
        return fail(Error::plain("TLS handshake: the peer closed the connection"));
      }
    }
  }

  // Under read_mu_ (or during the handshake): reads what the transport has
  // into the room behind the bytes OpenSSL has not taken yet, which move to
  // the front first. The transport writes only to that room, which OpenSSL
  // never reads, so ssl_mu_ is held only to move the bounds.
  Result<std::size_t> readTransport(const Context& ctx) {
    std::span<std::uint8_t> room;
    {
      std::lock_guard ssl_lock(ssl_mu_);
      if (source_.start > 0) {
        std::memmove(source_.bytes.data(), source_.bytes.data() + source_.start,
                     source_.end - source_.start);
        source_.end -= source_.start;
        source_.start = 0;
      }
      room = std::span(source_.bytes).subspan(source_.end);
    }
    if (room.empty()) {
      // More than a whole record waits and OpenSSL asks for more: never.
      return fail(Error::plain("TLS read: records larger than the buffer"));
    }
    auto got = transport_->read(ctx, room);
    if (got) {
      std::lock_guard ssl_lock(ssl_mu_);
      if (*got == 0) {
        source_.eof = true;
      }
      source_.end += *got;
    }
    return got;
  }

  // Under ssl_mu_.
  Error handshakeError() {
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error::plain(std::string("TLS handshake: certificate verify failed: ") +
                          X509_verify_cert_error_string(verify));
    }
    return openSSLError("TLS handshake");
  }

  // Under ssl_mu_: moves the records OpenSSL has written to `out`, whose
  // room the sink keeps for the next ones.
  void takeOutput(CipherBytes& out) {
    out.clear();
    out.swap(sink_.records);
  }

  // Under write_mu_.
  Status writable(std::string_view operation) const {
    if (closed_) {
      return fail(closedError(operation));
    }
    if (write_closed_) {
      return fail(Error::plain(std::string(operation) + ": the write side is closed"));
    }
    if (write_broken_) {
      return fail(Error::plain(std::string(operation) + ": an earlier write failed"));
    }
    return {};
  }

  // Sends records that a read produced, unless a writer is busy (it sends
  // them when it is done).
  void flushPending() {
    while (output_pending_) {
      std::unique_lock write_lock(write_mu_, std::try_to_lock);
      if (!write_lock) {
        return;
      }
      output_pending_ = false;
      CipherBytes& records = cipher_out_;  // under write_mu_, as above
      {
        std::lock_guard ssl_lock(ssl_mu_);
        takeOutput(records);
      }
      if (!records.empty() && !closed_ && !write_broken_) {
        if (!transport_->write(Context::background(), records)) {
          write_broken_ = true;
        }
      }
    }
  }

  std::unique_ptr<Stream> transport_;
  // Under ssl_mu_; both outlive ssl_, whose BIOs use them.
  RecordSource source_;
  RecordSink sink_;
  SslPtr ssl_;

  mutable std::mutex ssl_mu_;
  std::mutex read_mu_;
  std::mutex write_mu_;

  std::atomic<bool> closed_ = false;
  std::atomic<bool> handshake_done_ = false;
  std::atomic<bool> output_pending_ = false;
  std::atomic<bool> write_closed_ = false;  // written under write_mu_
  std::atomic<bool> write_broken_ = false;  // written under write_mu_
  bool read_failed_ = false;                // under read_mu_
  bool transport_eof_ = false;              // under read_mu_
  CipherBytes cipher_out_;                  // under write_mu_ (or during the handshake)
};

}  // namespace

// ---- Configurations --------------------------------------------------------

struct TLSClientConfig::Impl {
  SslCtxPtr ctx;
};

TLSClientConfig::TLSClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSClientConfig::~TLSClientConfig() = default;

Result<std::shared_ptr<const TLSClientConfig>> TLSClientConfig::create(TLSClientSettings settings) {
  // Whatever happens, the key does not outlive this call.
  struct WipeKey {
    std::optional<ClientCertificate>& certificate;
    ~WipeKey() {
      if (certificate) {
        certificate->key_pem.wipe();
      }
    }
  } wipe_key{settings.client_certificate};

  auto ctx = newContext(TLS_client_method(), TLS1_3_VERSION, TLS1_3_VERSION);
  if (!ctx) {
    return fail(ctx.error());
  }
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_PEER, nullptr);
  if (settings.roots_pem) {
    if (auto added = addAnchors(ctx->get(), *settings.roots_pem, "the trusted CA certificates");
        !added) {
      return fail(added.error());
    }
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx->get()), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    if (auto loaded = loadSystemTrustAnchors(SSL_CTX_get_cert_store(ctx->get())); !loaded) {
      return fail(loaded.error());
    }
    if (settings.added_roots_pem) {
      if (auto added =
              addAnchors(ctx->get(), *settings.added_roots_pem, "the added CA certificates");
          !added) {
        return fail(added.error());
      }
    }
  }
  if (SSL_CTX_set_alpn_protos(ctx->get(), kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
    return fail(openSSLError("set the application protocol"));
  }
  if (settings.client_certificate) {
    if (auto used = useCertificate(ctx->get(), settings.client_certificate->certificate_pem,
                                   settings.client_certificate->key_pem);
        !used) {
      return fail(Error::plain("client certificate").wrap(used.error()));
    }
  }
  return std::shared_ptr<const TLSClientConfig>(
      new TLSClientConfig(std::make_unique<Impl>(Impl{std::move(*ctx)})));
}

struct TLSServerConfig::Impl {
  SslCtxPtr ctx;
};

TLSServerConfig::TLSServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSServerConfig::~TLSServerConfig() = default;

Result<std::shared_ptr<const TLSServerConfig>> TLSServerConfig::create(TLSServerSettings settings) {
  const int version = settings.tls12_only ? TLS1_2_VERSION : TLS1_3_VERSION;
  auto ctx = newContext(TLS_server_method(), version, version);
  if (!ctx) {
    settings.key_pem.wipe();
    return fail(ctx.error());
  }
  if (auto used = useCertificate(ctx->get(), settings.certificate_pem, settings.key_pem); !used) {
    return fail(used.error());
  }
  if (settings.client_ca_pem) {
    if (auto added = addAnchors(ctx->get(), *settings.client_ca_pem, "the client CA certificates");
        !added) {
      return fail(added.error());
    }
    SSL_CTX_set_verify(
        ctx->get(),
        SSL_VERIFY_PEER |
            (settings.require_client_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
        nullptr);
  }
  SSL_CTX_set_alpn_select_cb(ctx->get(), selectHttp11, nullptr);
  return std::shared_ptr<const TLSServerConfig>(
      new TLSServerConfig(std::make_unique<Impl>(Impl{std::move(*ctx)})));
}

// ---- Handshakes ------------------------------------------------------------

Result<std::unique_ptr<TLSStream>> tlsConnect(const Context& ctx, std::unique_ptr<Stream> transport,
                                              const TLSClientConfig& config, std::string_view host,
                                              std::chrono::milliseconds handshake_timeout) {
  const auto refuse = [&](Error error) {
    transport->close();
    return fail(std::move(error));
  };
  if (host.empty()) {
    return refuse(Error::plain("TLS: no server name to verify"));
  }
  SslPtr ssl(SSL_new(config.impl().ctx.get()));
  if (!ssl) {
    return refuse(openSSLError("TLS: create the session"));
  }
  SSL_set_connect_state(ssl.get());
  const std::string name(host);
  if (IPAddress::parse(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return refuse(openSSLError("TLS: set the server address"));
    }
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_set_tlsext_host_name() without the macro's C cast.
    if (SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(name.c_str())) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return refuse(openSSLError("TLS: set the server name"));
    }
  }
  auto session = std::make_unique<TLSSession>(std::move(transport), std::move(ssl));
  if (auto done = session->handshake(ctx, handshake_timeout); !done) {
    return fail(done.error());
  }
  return std::unique_ptr<TLSStream>(std::move(session));
}

Result<std::unique_ptr<TLSStream>> tlsAccept(const Context& ctx, std::unique_ptr<Stream> transport,
                                             const TLSServerConfig& config,
                                             std::chrono::milliseconds handshake_timeout) {
  SslPtr ssl(SSL_new(config.impl().ctx.get()));
  if (!ssl) {
    transport->close();
    return fail(openSSLError("TLS: create the session"));
  }
  SSL_set_accept_state(ssl.get());
  auto session = std::make_unique<TLSSession>(std::move(transport), std::move(ssl));
  if (auto done = session->handshake(ctx, handshake_timeout); !done) {
    return fail(done.error());
  }
  return std::unique_ptr<TLSStream>(std::move(session));
}

}  // namespace veraro::net
