// The HTTP reply reader behind the gateway client, over a stream that
// delivers the input in pieces. The first byte is the largest piece (0 means
// 4096); bits of the second pick a reply without a body (a HEAD or an
// upgrade), a small header limit and a small body limit. The same reply is
// read again in one piece: a usable reply must read the same however it
// arrived, and one refused in pieces must be refused whole. (How it is
// refused may differ: Boost.Beast 1.74 takes a chunk's size off the body
// limit each time it re-reads a chunk header whose extension is unfinished,
// so a malformed extension that trickles in runs over the limit, while the
// whole reply ends unfinished.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "net/http_wire.hpp"
#include "support/chunked_stream.hpp"

namespace {

using namespace veraro;

struct Outcome {
  bool ok = false;  // a whole reply within the limits
  net::HttpResponse response;
};

Outcome readReply(std::span<const std::uint8_t> wire, std::size_t chunk, std::size_t header_limit,
                  std::size_t body_limit, net::ReplyReader::Body body) {
  testing::ChunkedStream stream(wire, chunk);
  net::ReplyReader reader(header_limit, body_limit, body);
  net::HeadOutcome head;
  Outcome out;
  const bool got_head =
      reader.readHead(Context::background(), stream, std::chrono::seconds(5), head).has_value();
  fuzz::require(wire.size() - stream.unread() <= header_limit,
                "reading a head takes no more than the header limit");
  if (!got_head) {
    return out;
  }
  out.response = reader.head();
  if (body == net::ReplyReader::Body::Read && !head.body_over_limit) {
    auto over = reader.readBody(Context::background(), stream);
    if (!over) {
      return out;
    }
    out.response.body_over_limit = *over;
  } else {
    out.response.body_over_limit = head.body_over_limit;
  }
  out.response.body = reader.takeBody();
  fuzz::require(out.response.body.size() <= body_limit, "a body stays within its limit");
  fuzz::require(!out.response.body_over_limit || out.response.body.empty(),
                "a body over the limit is dropped");
  (void)reader.reusable();
  (void)reader.buffered();
  out.ok = !out.response.body_over_limit;
  return out;
}

bool sameReply(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok) {
    return false;
  }
  if (!a.ok) {
    return true;
  }
  const auto& x = a.response;
  const auto& y = b.response;
  if (x.status != y.status || x.reason != y.reason || x.body.view() != y.body.view() ||
      x.headers.size() != y.headers.size()) {
    return false;
  }
  for (std::size_t i = 0; i < x.headers.size(); ++i) {
    if (x.headers[i].name != y.headers[i].name || x.headers[i].value != y.headers[i].value) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t piece = input.byte();
  const std::size_t chunk = piece == 0 ? 4096 : piece;
  const std::uint8_t flags = input.byte();
  const auto body = (flags & 1U) != 0 ? net::ReplyReader::Body::None : net::ReplyReader::Body::Read;
  const std::size_t header_limit = (flags & 2U) != 0 ? 64 : 16384;
  const std::size_t body_limit = (flags & 4U) != 0 ? 16 : 1 << 20;
  const auto wire = input.rest();

  const Outcome pieces = readReply(wire, chunk, header_limit, body_limit, body);
  const Outcome whole = readReply(wire, wire.size() + 1, header_limit, body_limit, body);
  fuzz::require(sameReply(pieces, whole), "a reply reads the same whatever pieces it came in");
  return 0;
}
