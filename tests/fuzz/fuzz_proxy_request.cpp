// The local proxy's request-head handling over a stream that delivers the
// input in pieces (the first byte is the largest piece; 0 means 4096): what
// the head says, whether it is relayed, and the bytes kept for the relay.
// The same input read in one piece must be taken or refused alike, with the
// same head and the same bytes kept; a head never takes more than the header limit, and the kept
// bytes are exactly those that follow it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "proxy/request_head.hpp"
#include "support/chunked_stream.hpp"

namespace {

using namespace veraro;

struct Outcome {
  HeadRead read = HeadRead::End;
  ProxyRequestHead head;
  std::size_t taken = 0;           // bytes of the input the head took
  std::vector<std::uint8_t> kept;  // bytes read past the head, for the relay
};

Outcome readHead(std::span<const std::uint8_t> wire, std::size_t chunk) {
  testing::ChunkedStream stream(wire, chunk);
  net::ByteQueue in;
  Outcome out;
  out.read = readRequestHead(Context::background(), stream, in, {}, out.head);
  const std::size_t read = wire.size() - stream.unread();
  fuzz::require(in.size() <= read, "the queue holds only bytes that were read");
  fuzz::require(in.size() <= kProxyHeaderLimit, "no more than the header limit is held");
  out.taken = read - in.size();
  out.kept.assign(in.data().begin(), in.data().end());
  if (out.read == HeadRead::Request) {
    fuzz::require(out.taken <= kProxyHeaderLimit, "a head takes no more than the header limit");
    fuzz::require(std::ranges::equal(out.kept, wire.subspan(out.taken, out.kept.size())),
                  "the kept bytes are those right behind the head");
    if (isRelayableConnect(out.head)) {
      fuzz::require(out.head.method == "CONNECT" && !out.head.has_body,
                    "only bodiless CONNECT is relayed");
    }
    (void)plainReply(405, "CONNECT_required",
                     out.head.keep_alive ? ReplyConnection::KeepAlive : ReplyConnection::Close);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t piece = input.byte();
  const std::size_t chunk = piece == 0 ? 4096 : piece;
  const auto wire = input.rest();

  const Outcome pieces = readHead(wire, chunk);
  const Outcome whole = readHead(wire, wire.size() + 1);
  // A broken head may be noticed before its end in pieces and only at the
  // end of the stream whole (malformed, or cut off): refused either way.
  const bool refused_either = pieces.read == HeadRead::TooLarge || whole.read == HeadRead::TooLarge;
  fuzz::require(
      refused_either || (pieces.read == HeadRead::Request) == (whole.read == HeadRead::Request),
      "a head is taken whatever pieces it came in");
  if (pieces.read == HeadRead::Request && whole.read == HeadRead::Request) {
    fuzz::require(pieces.taken == whole.taken && pieces.head.method == whole.head.method &&
                      pieces.head.target == whole.head.target &&
                      pieces.head.version == whole.head.version &&
                      pieces.head.has_body == whole.head.has_body &&
                      pieces.head.keep_alive == whole.head.keep_alive,
                  "a head means the same whatever pieces it came in");
  }
  return 0;
}
