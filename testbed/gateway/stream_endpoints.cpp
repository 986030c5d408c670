// The IP stream upgrade and CONNECT streams.

#include "gateway/connect.hpp"
#include "gateway/endpoints.hpp"

namespace veraro::testbed {
namespace {

// Compared byte for byte with the request's Upgrade header, so any other spelling or case gets
// 400, while the Connection header is matched without regard to case.
constexpr std::string_view kIPProtocol = "zel-ip/1";

// True when the comma-separated `value` lists `token`, ignoring case.
bool listsToken(std::string_view value, std::string_view token) {
  // Each pass cuts the first item off `value`; once no comma is left, the remainder is the last
  // item and `value` becomes empty. For "keep-alive, Upgrade" the items are "keep-alive" and "
  // Upgrade", which is trimmed to "Upgrade" and matches "upgrade".
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (json::equalFold(item, token)) {
      return true;
    }
  }
  return false;
}

// A packet the gateway sends right behind the upgrade headers when asked to:
// from a documentation address to the client's tunnel address.
std::string earlyPacket(const AccountEntry& account) {
  const net::IPAddress source = net::IPAddress::v4({192, 0, 2, 1});
  auto destination = net::IPAddress::parse(account.network.ipv4);
  // An account address that does not parse, or is IPv6, is replaced with a fixed IPv4 address so
  // the packet can still be built.
  if (!destination || !destination->isV4()) {
    destination = net::IPAddress::v4({192, 0, 2, 2});
  }
  return framedUdpPacket(source, *destination, "early");
}

}  // namespace

HttpServerReply serveIPUpgrade(Core& core, const HttpServerRequest& request, const Authorized& auth,
                               const Misbehaviour& misbehaviour) {
  const std::string* upgrade = request.header("Upgrade");
  const std::string* connection = request.header("Connection");
  // The checks run in this order, so a request failing several of them gets the first status of
  // 400, 402, 403, 409.
  if (upgrade == nullptr || *upgrade != kIPProtocol || connection == nullptr ||
      !listsToken(*connection, "upgrade")) {
    return statusReply(400);
  }
  if (!hasUsableBudget(*auth.account, "ip")) {
    return statusReply(402);
  }
  if (misbehaviour.ip_forbidden) {
    return statusReply(403);
  }
  if (!auth.account->network.ip_available) {
    return statusReply(409);
  }

  HttpServerReply reply;
  reply.status = 101;
  reply.headers = {{"Upgrade", misbehaviour.upgrade_wrong_case ? "ZEL-IP/1" : "zel-ip/1"},
                   {"Connection", "Upgrade"}};
  if (misbehaviour.bytes_after_upgrade) {
    reply.trailing = earlyPacket(*auth.account);
  }
  // The client field stays empty here and is filled in once the server hands over the stream, when
  // its remote address is known.
  IPStreamInfo info{auth.session.account,        auth.session.device,
                    auth.account->network.ipv4,  auth.account->network.ipv6,
                    frameLimitOf(*auth.account), {}};
  IPStreamSettings settings;
  settings.keepalive_every = core.options.keepalive_every;
  settings.keepalive_only = misbehaviour.keepalive_only;
  // Runs after the server has written the 101 reply and any trailing packet. It captures core by
  // reference, so core must outlive every taken-over stream, and it is mutable so info.client can
  // be set.
  reply.take_over = [&core, key = auth.session.key, info = std::move(info), settings](
                        net::Stream& stream, const Context& ctx) mutable {
    // The registration lives until serveIPStream returns; when it is empty the stream is not
    // served, and the server closes it once this returns.
    auto registration = core.state.registerStream(key, stream);
    if (!registration) {
      return;
    }
    info.client = stream.remoteAddress();
    serveIPStream(stream, ctx, *core.ip_handler, info, settings);
  };
  return reply;
}

HttpServerReply serveConnect(Core& core, const HttpServerRequest& request, const Authorized& auth) {
  if (!hasUsableBudget(*auth.account, "proxy")) {
    return statusReply(402);
  }
  // The target is dialed before any reply, so a dial failure still gets a status: 400 when denied,
  // 502 otherwise.
  auto target = dialConnectTarget(Context::withTimeout(core.life, core.options.connect_timeout),
                                  request.target, core.options.connect_timeout);
  if (!target) {
    return statusReply(target.error().is(Code::Denied) ? 400 : 502);
  }
  HttpServerReply reply;
  // Written as is: a 2xx reply to CONNECT carries no Content-Length.
  reply.raw = "HTTP/1.1 200 Connection Established\r\n\r\n";
  reply.take_over = [&core, key = auth.session.key,
                     target = std::shared_ptr<net::Stream>(std::move(*target))](
                        net::Stream& stream, const Context& ctx) {
    if (auto registration = core.state.registerStream(key, stream); registration) {
      pipeStreams(stream, *target, ctx);
    }
    // Runs whether or not registration succeeded, so the dialed target is closed both when piping
    // ends and when it never starts.
    target->close();
  };
  return reply;
}

}  // namespace veraro::testbed
