#include "identity/loopback.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "identity/web_url.hpp"
#include "net/http_wire.hpp"

namespace veraro::identity {
namespace {

namespace http = boost::beast::http;

// Body of the 200 reply. The texts are static, so handle can return string_views to them.
constexpr std::string_view kReceived =
    "Authorization received. Return to the application to see the result.";
constexpr std::string_view kInvalid = "Invalid callback";
constexpr std::string_view kAlreadyReceived = "Callback already received";

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the reply timing does not show
// how much of the state matched. Only the length can end the comparison early.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Covers the statuses that handle and answer produce: 200, 409, and 400 through the default.
std::string_view reasonOf(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 409:
      return "Conflict";
    default:
      return "Bad Request";
  }
}

}  // namespace

// Port 0 lets the system choose a free port. The chosen port is read back into address_ by the
// constructor.
Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(SecretString expected_state) {
  auto listener =
      net::TcpListener::listen(net::SocketAddress{net::IPAddress::v4({127, 0, 0, 1}), 0});
  if (!listener) {
    return fail(Error(Code::IdentityLogin, "listen on 127.0.0.1").wrap(listener.error()));
  }
  return std::unique_ptr<LoopbackServer>(
      new LoopbackServer(std::move(*listener), std::move(expected_state)));
}

// Members are initialized in declaration order, so listener_ is set before address_ reads its
// local address. thread_ is started only in the body, after every field serve uses exists.
LoopbackServer::LoopbackServer(std::unique_ptr<net::TcpListener> listener,
                               SecretString expected_state)
    : listener_(std::move(listener)),
      address_(listener_->localAddress().text()),
      expected_state_(std::move(expected_state)),
      serving_(Context::withCancel(Context::background())) {
  thread_ = std::thread([this] { serve(); });
}

// Cancelling first makes the next failed accept in serve see serving_.done() and return, instead
// of retrying.
LoopbackServer::~LoopbackServer() {
  serving_.cancel();
  listener_->close();
  thread_.join();
}

std::string LoopbackServer::redirectUri() const {
  return "http://" + address_ + std::string(kCallbackPath);
}

// Returns the code at most once. received_ stays set after the slot is emptied, so a second call
// waits until ctx ends and returns nullopt.
std::optional<SecretString> LoopbackServer::waitForCode(const Context& ctx) {
  auto wake = ctx.onCancel([this] {
    // Taking mu_ before notifying stops the wake-up from falling between the predicate check and
    // the wait.
    std::lock_guard lock(mu_);
    arrived_.notify_all();
  });
  std::unique_lock lock(mu_);
  arrived_.wait(lock, [&] { return code_.has_value() || ctx.done(); });
  if (!code_) {
    return std::nullopt;
  }
  // The code may be empty when handle saw a refusal or a code outside the allowed length. It is
  // moved out and the slot is cleared.
  SecretString code = std::move(*code_);
  code_.reset();
  return code;
}

void LoopbackServer::serve() {
  for (;;) {
    // Connections are answered one by one on this thread; the next accept starts only after the
    // previous reply is written.
    auto stream = listener_->accept(serving_);
    if (!stream) {
      if (serving_.done()) {
        return;
      }
      continue;  // a connection that failed on its way in
    }
    answer(**stream);
    (*stream)->close();
  }
}

// Parses only the request head (empty_body, eager off). Nothing is sent when the peer goes away or
// misses the read deadline. Anything else gets a reply.
void LoopbackServer::answer(net::Stream& stream) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kCallbackHeaderLimit));
  parser.eager(false);
  // One deadline covers reading the whole head, not each read.
  stream.setReadDeadline(net::Clock::now() + kCallbackReadLimit);
  std::array<char, 4096> buffer{};
  std::string pending;
  std::size_t taken = 0;
  bool complete = false;
  // pending holds bytes the parser has not yet consumed. The bound counts consumed plus pending
  // bytes, so an unfinished head stops at kCallbackHeaderLimit (8192) and is answered 400.
  while (!complete && taken + pending.size() <= kCallbackHeaderLimit) {
    auto n = stream.read(serving_,
                         std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (!n || *n == 0) {
      return;  // gone, or too slow: nothing to answer
    }
    pending.append(buffer.data(), *n);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    taken += used;
    if (parser.is_header_done()) {
      complete = true;
    } else if (ec && ec != http::error::need_more) {
      break;
    }
  }
  unsigned status = 400;
  std::string_view text = kInvalid;
  if (complete) {
    const auto& request = parser.get();
    // Every Host field is counted, so a request with two Host headers is refused even when one
    // matches.
    std::size_t host_count = 0;
    std::string_view host;
    for (const auto& field : request) {
      if (field.name() == http::field::host) {
        ++host_count;
        host = std::string_view(field.value().data(), field.value().size());
      }
    }
    std::tie(status, text) = handle(
        std::string_view(request.method_string().data(), request.method_string().size()),
        std::string_view(request.target().data(), request.target().size()), host_count, host);
  }
  // For 409 this starts "HTTP/1.1 409 Conflict". Content-Length is the byte size of the static
  // text, and Connection: close matches the close that serve does after each reply.
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) +
                      "\r\n"
                      "Cache-Control: no-store\r\n"
                      "Referrer-Policy: no-referrer\r\n"
                      "Content-Security-Policy: default-src 'none'\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  // Write and half-close results are ignored, because serve closes the stream next whatever
  // happens.
  stream.setWriteDeadline(net::Clock::now() + kCallbackWriteLimit);
  (void)stream.write(serving_, reply);
  (void)stream.closeWrite();
}

std::pair<unsigned, std::string_view> LoopbackServer::handle(std::string_view method,
                                                             std::string_view target,
                                                             std::size_t host_count,
                                                             std::string_view host) {
  const std::pair<unsigned, std::string_view> invalid{400, kInvalid};
  if (method != "GET" || host_count != 1 || host != address_) {
    return invalid;
  }
  const auto question = target.find('?');
  if (target.substr(0, question) != kCallbackPath) {
    return invalid;
  }
  // With no '?' an empty query is decoded. It has no state, so the request is answered 400.
  auto query = decodeForm(question == std::string_view::npos ? std::string_view{}
                                                             : target.substr(question + 1));
  if (!query) {
    return invalid;
  }
  const auto states = formValues(*query, "state");
  // The 409 check comes after this, so only a request with the right state can use up the single
  // slot.
  if (states.size() != 1 || !sameSecret(states.front(), expected_state_.view())) {
    return invalid;
  }
  auto codes = formValues(*query, "code");
  // With codes.size() != 1, refused is already true and codes.front() below is never reached. Any
  // non-empty "error" also counts as a refusal.
  bool refused = codes.size() != 1;
  for (const auto& error : formValues(*query, "error")) {
    refused = refused || !error.empty();
  }
  SecretString code;
  // A refused or out-of-range code (outside 8 to 4096 bytes) leaves code empty. It is still stored
  // and answered 200, so waitForCode returns an empty code.
  if (!refused && codes.front().size() >= kMinCodeBytes && codes.front().size() <= kMaxCodeBytes) {
    code = SecretString(codes.front());
  }
  // Zeroes the decoded values and the separate copies returned by formValues before the request's
  // buffers are released.
  for (auto& [name, value] : *query) {
    secureZero(value);
  }
  for (auto& value : codes) {
    secureZero(value);
  }
  {
    std::lock_guard lock(mu_);
    if (received_) {
      return {409, kAlreadyReceived};
    }
    received_ = true;
    code_ = std::move(code);
  }
  // Notified after the lock is released, so the woken waiter can take mu_ at once.
  arrived_.notify_all();
  return {200, kReceived};
}

}  // namespace veraro::identity
