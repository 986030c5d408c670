/*
 * Reads one request head at the local proxy, judges it and builds the proxy's plain replies.
 * readRequestHead feeds the queue's bytes to a Beast parser and reads more from the stream only
 * while the head is unfinished and still within kProxyHeaderLimit. Bytes past the head stay in the
 * queue for the caller. The filled ProxyRequestHead is what isRelayableConnect judges. plainReply
 * serializes a small response into a string for the caller to send.
 */
#include "proxy/request_head.hpp"

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace veraro {
namespace {

namespace http = boost::beast::http;

}  // namespace

HeadRead readRequestHead(const Context& ctx, net::Stream& stream, net::ByteQueue& in,
                         const HeadTimeouts& timeouts, ProxyRequestHead& head) {
  http::request_parser<http::empty_body> parser;
  // The parser takes the request line on its own and keeps its count of the
  // limit only roughly, so the limit is counted here: `parsed` bytes taken,
  // and never more read than would fit.
  parser.header_limit(static_cast<std::uint32_t>(kProxyHeaderLimit + 1));
  // Bytes the parser has taken; with in.size() this bounds all bytes held for the head, which
  // keeps room below from going under zero.
  std::size_t parsed = 0;
  parser.eager(false);  // stop behind the head: what follows belongs to the relay
  const auto start = net::Clock::now();
  // With From::Call the deadline counts from the call; with FirstByte it counts from when it is
  // evaluated. For example, with whole 5000 ms and the first byte after 3000 ms, Call leaves 2000
  // ms and FirstByte 5000 ms.
  const auto headDeadline = [&] {
    return (timeouts.whole_from == HeadTimeouts::From::Call ? start : net::Clock::now()) +
           timeouts.whole;
  };
  // Bytes already queued count as the head's start, so the first-byte wait is skipped.
  bool begun = in.size() > 0;
  stream.setReadDeadline(begun ? headDeadline() : start + timeouts.first_byte);
  for (;;) {
    if (in.size() > 0) {
      boost::beast::error_code ec;
      // The parser may take fewer bytes than offered; only the taken ones are consumed and
      // counted.
      const std::size_t used = parser.put(boost::asio::buffer(in.data().data(), in.size()), ec);
      in.consume(used);
      parsed += used;
      if (parser.is_header_done()) {
        if (ec && ec != http::error::need_more) {
          return HeadRead::Malformed;
        }
        // The parser's own limit is one higher and kept only roughly, so a finished head that took
        // more than the limit is refused here.
        if (parsed > kProxyHeaderLimit) {
          return HeadRead::TooLarge;
        }
        break;
      }
      if (ec == http::error::header_limit) {
        return HeadRead::TooLarge;
      }
      if (ec && ec != http::error::need_more) {
        return HeadRead::Malformed;
      }
      // No read happens once taken plus queued bytes reach the limit: with 8000 taken and 192
      // queued the result is TooLarge, not a read into zero bytes.
      if (parsed + in.size() >= kProxyHeaderLimit) {
        return HeadRead::TooLarge;
      }
    }
    const std::size_t room = kProxyHeaderLimit - parsed - in.size();
    // Reads at most 4096 bytes and never past the limit: with 8000 taken and 100 queued, room is
    // 92.
    auto n = stream.read(ctx, in.prepare(std::min<std::size_t>(4096, room)));
    if (!n || *n == 0) {
      // A head cut off, or never finished in time, gets no reply either.
      return HeadRead::End;
    }
    in.commit(*n);
    // The first byte switches the stream from the first-byte deadline to the whole-head deadline.
    if (!begun) {
      begun = true;
      stream.setReadDeadline(headDeadline());
    }
  }
  const auto& message = parser.get();
  head.method.assign(message.method_string().data(), message.method_string().size());
  head.target.assign(message.target().data(), message.target().size());
  head.version = message.version();
  const auto length = parser.content_length();
  head.has_body = (length && *length > 0) || parser.chunked() ||
                  message.find(http::field::transfer_encoding) != message.end();
  head.keep_alive = parser.keep_alive();
  return HeadRead::Request;
}

bool isRelayableConnect(const ProxyRequestHead& head) {
  // A version of 10 or 11 passes; 20 or 9 does not.
  return head.method == "CONNECT" && head.version / 10 == 1 && !head.has_body;
}

std::string plainReply(unsigned status, std::string_view text, ReplyConnection connection) {
  http::response<http::string_body> message;
  message.result(status);
  message.version(11);
  message.set(http::field::cache_control, "no-store");
  message.set(http::field::content_type, "text/plain; charset=utf-8");
  message.set("X-Content-Type-Options", "nosniff");
  if (connection == ReplyConnection::Close) {
    message.set(http::field::connection, "close");
  }
  message.body().assign(text.data(), text.size());
  message.body().push_back('\n');
  message.content_length(message.body().size());
  std::string wire;
  http::serializer<false, http::string_body> serializer(message);
  boost::beast::error_code ec;
  // The serializer hands out the message in pieces; each piece's buffers are appended and consumed
  // until it is done or reports an error.
  do {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        wire.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
  } while (!ec && !serializer.is_done());
  return wire;
}

}  // namespace veraro
