/*
 * Opens the gateway's tunnel streams and wraps them so that their session can close them.
 * openTunnelStream leases the session and sends one HTTP request under a bounded opening context:
 * an upgrading GET for the IP stream, or CONNECT for a host:port. It checks the reply, prepends
 * the bytes that came with the headers and passes the stream to track. TrackedStream and the
 * closer that track registers share one closed flag, so the connection is closed once, whichever
 * side goes first.
 */
#include "gateway/tunnel_stream.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/secret.hpp"
#include "config/url.hpp"
#include "gateway/status_codes.hpp"
#include "net/http.hpp"

namespace veraro {
namespace {

using namespace std::string_view_literals;

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The message names the stream kind, and the code comes from the IP or CONNECT column of the
// status table; for example, 409 on the IP stream gives Unavailable.
Error streamStatusError(unsigned status, TunnelStreamKind kind) {
  const bool ip = kind == TunnelStreamKind::IP;
  const std::string what =
      (ip ? "IP stream refused with status " : "CONNECT refused with status ") +
      std::to_string(status);
  return Error(
      gatewayStatusCode(status, ip ? GatewayRequest::IPStream : GatewayRequest::ConnectStream),
      what);
}

// Bytes no CONNECT target may hold. The NUL is one of them, so the set's
// length comes from the literal, never from strlen.
constexpr std::string_view kForbiddenTargetBytes = "\r\n\0 /@?#%\\"sv;

// Refuses what could change the meaning of the request line or Host header.
bool connectTargetValid(std::string_view target) {
  if (target.size() > kMaxConnectTarget ||
      target.find_first_of(kForbiddenTargetBytes) != std::string_view::npos) {
    return false;
  }
  // The last colon splits host from port, so "[::1]:443" gives host "[::1]" and port "443".
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view host = target.substr(0, colon);
  const std::string_view port = target.substr(colon + 1);
  // Brackets are stripped only when they enclose the whole host. An unbracketed host that holds a
  // colon or a bracket, like the "::1" of "::1:443", is refused.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  // An empty host ("[]:80" strips to nothing) is refused, as is a port that is empty, longer than
  // five characters or not all digits.
  if (host.empty() || port.empty() || port.size() > 5 ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned value = 0;
  // At most five digits, already checked, always fit in unsigned, so the parse result is not
  // needed; 0 and 65536 through 99999 fail the range test.
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value >= 1 && value <= 65535;
}

}  // namespace

TrackedStream::TrackedStream(std::unique_ptr<net::Stream> conn, TunnelStreamHost& host)
    : shared_(std::make_shared<Shared>()), host_(host) {
  shared_->conn = std::move(conn);
}

TrackedStream::~TrackedStream() {
  close();
}

Result<std::size_t> TrackedStream::read(const Context& ctx, std::span<std::uint8_t> buffer) {
  return shared_->conn->read(ctx, buffer);
}

Status TrackedStream::write(const Context& ctx, std::span<const std::uint8_t> data) {
  return shared_->conn->write(ctx, data);
}

Status TrackedStream::closeWrite() {
  return shared_->conn->closeWrite();
}

void TrackedStream::close() {
  // exchange lets only the first close, here or in the host's closer, close the connection; any
  // later call returns at once, without untracking.
  if (shared_->closed.exchange(true)) {
    return;
  }
  shared_->conn->close();
  // id_ stays 0 until track records the host's id, so a stream that was never registered has
  // nothing to leave.
  if (id_ != 0) {
    host_.untrackStream(id_);
  }
}

void TrackedStream::setReadDeadline(net::Deadline deadline) {
  shared_->conn->setReadDeadline(deadline);
}

void TrackedStream::setWriteDeadline(net::Deadline deadline) {
  shared_->conn->setWriteDeadline(deadline);
}

net::SocketAddress TrackedStream::remoteAddress() const {
  return shared_->conn->remoteAddress();
}

bool hasHeaderToken(std::string_view value, std::string_view token) {
  while (true) {
    const std::size_t comma = value.find(',');
    // Each comma-separated piece is trimmed and compared ignoring case: "keep-alive, Upgrade"
    // matches "upgrade" on its second piece.
    if (equalFold(trimSpaces(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      return false;
    }
    value.remove_prefix(comma + 1);
  }
}

std::unique_ptr<net::Stream> bufferedPayload(std::unique_ptr<net::Stream> conn,
                                             std::vector<std::uint8_t> buffered) {
  return std::make_unique<net::PrefixedStream>(std::move(conn), std::move(buffered));
}

Result<std::unique_ptr<net::Stream>> track(TunnelStreamHost& host,
                                           std::unique_ptr<net::Stream> conn,
                                           const TunnelStreamHost::Lease& lease) {
  auto tracked = std::make_unique<TrackedStream>(std::move(conn), host);
  // The host checks the session and the count and registers in one step:
  // checks made apart from the registration let two openers racing for the
  // last place both fail, or a stream slip in across a change of session.
  auto id = host.trackStream(lease.generation, [shared = tracked->shared_] {
    // The closer holds the shared block rather than the TrackedStream and tests the same flag, so
    // the connection is closed once either way.
    if (!shared->closed.exchange(true)) {
      shared->conn->close();
    }
  });
  if (!id) {
    tracked->close();  // not registered, so it leaves no set
    return fail(id.error());
  }
  tracked->id_ = *id;
  return std::unique_ptr<net::Stream>(std::move(tracked));
}

Result<std::unique_ptr<net::Stream>> openTunnelStream(TunnelStreamHost& host, const Context& ctx,
                                                      std::string_view target,
                                                      TunnelStreamKind kind) {
  const bool ip = kind == TunnelStreamKind::IP;
  auto lease = host.lease();
  if (!lease) {
    return fail(lease.error());
  }
  if (host.recovering()) {
    return fail(Code::Unavailable, "gateway flows are paused");
  }
  auto url = splitUrl(host.gatewayEndpoint());
  if (!url) {
    return fail(Error(Code::Config, "gateway URL").wrap(url.error()));
  }

  // The whole opening is bound, and ends as soon as the leased session does.
  const Context opening = host.clock()->withTimeout(ctx, kStreamOpenBound);
  // sessionEnd is held for the rest of the function, so ending the leased session cancels the
  // opening with a Code::Auth error while the request is in flight.
  const Context::Registration sessionEnd = lease->ctx.onCancel(
      [opening] { opening.cancel(Error(Code::Auth, "gateway session ended")); });

  net::HttpRequest request;
  request.authority = url->hostPort();
  if (ip) {
    request.method = "GET";
    request.target = std::string(kIPStreamPath);
  } else {
    request.method = "CONNECT";
    request.target = std::string(target);
    request.host = std::string(target);
  }
  // The Authorization header must stay the first one pushed, because the token is wiped through
  // headers.front() after the exchange.
  request.headers.push_back({"Authorization", "Bearer " + lease->token.view()});
  if (ip) {
    request.headers.push_back({"Connection", "Upgrade"});
    request.headers.push_back({"Upgrade", std::string(kIPStreamProtocol)});
  }
  auto opened = host.transport().openStream(opening, request);
  secureZero(request.headers.front().value);  // the bearer token
  if (!opened) {
    // A failure counts as Code::Auth when the leased session has ended meanwhile, and as
    // Code::Unavailable otherwise.
    const Code code = lease->ctx.done() ? Code::Auth : Code::Unavailable;
    return fail(Error(code, "gateway stream").wrap(opened.error()));
  }
  const unsigned expected = ip ? 101 : 200;
  const net::HttpResponse& reply = opened->response;
  if (reply.status != expected) {
    if (opened->stream) {
      opened->stream->close();
    }
    if (reply.status == 401) {
      host.invalidate(lease->generation);
    }
    return fail(streamStatusError(reply.status, kind));
  }
  if (!opened->stream) {
    return fail(Code::Unavailable, "gateway stream was not handed over");
  }
  if (ip) {
    const std::string* upgrade = net::findHeader(reply.headers, "Upgrade");
    const std::string* connection = net::findHeader(reply.headers, "Connection");
    // Upgrade must equal the protocol name exactly, while Connection need only list "upgrade" in
    // any letter case.
    if (upgrade == nullptr || *upgrade != kIPStreamProtocol || connection == nullptr ||
        !hasHeaderToken(*connection, "upgrade")) {
      opened->stream->close();
      return fail(Code::Unavailable, "gateway upgrade reply without the packet protocol");
    }
  }
  // Either the session or the bound may have ended after the reply arrived; the session is checked
  // first, so its end is reported as Code::Auth.
  if (lease->ctx.done()) {
    opened->stream->close();
    return fail(Code::Auth, "the gateway session ended while the stream opened");
  }
  if (opening.done()) {
    opened->stream->close();
    return fail(Code::Unavailable, "gateway stream opening ran out of time");
  }
  opened->stream->setDeadline(std::nullopt);
  // Bytes read past the reply headers are yielded first; track then returns the registered stream,
  // or closes it.
  return track(host, bufferedPayload(std::move(opened->stream), std::move(opened->buffered)),
               *lease);
}

Result<std::unique_ptr<net::Stream>> dialConnect(TunnelStreamHost& host, const Context& ctx,
                                                 std::string_view target) {
  if (!connectTargetValid(target)) {
    return fail(Code::Denied, "malformed CONNECT target");
  }
  return openTunnelStream(host, ctx, target, TunnelStreamKind::Connect);
}

Result<std::unique_ptr<IPTunnel>> openIP(TunnelStreamHost& host, const Context& ctx,
                                         std::size_t mtu) {
  // Both bounds are inclusive: 1280 and 9000 pass, while 1279 and 9001 fail.
  if (mtu < kMinTunnelMTU || mtu > kMaxTunnelMTU) {
    return fail(Code::Config, "tunnel MTU " + std::to_string(mtu) + " outside 1280..9000");
  }
  auto stream = openTunnelStream(host, ctx, kIPStreamPath, TunnelStreamKind::IP);
  if (!stream) {
    return fail(stream.error());
  }
  // The tunnel takes the tracked stream and paces its keepalives with the session's clock; the
  // keepalive runs under the caller's ctx.
  auto tunnel = std::make_unique<IPTunnel>(std::move(*stream), mtu, host.clock());
  tunnel->startKeepalive(ctx);
  return tunnel;
}

}  // namespace veraro
