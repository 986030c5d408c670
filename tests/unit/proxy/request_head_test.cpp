// The local proxy's reading of request heads (over a stream that delivers
// them in pieces) and the requests it relays.

#include "proxy/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/chunked_stream.hpp"

namespace veraro {
namespace {

// The result of one head read: what readRequestHead returned, the parsed head, and every byte
// after the head.
struct Read {
  HeadRead outcome;
  ProxyRequestHead head;
  std::string rest;  // the bytes left behind the head
};

// The reader may leave bytes after the head in `in` or unread in the stream, depending on how the
// pieces fell. rest joins both, the queued ones first, so tests can check that no byte after the
// head was consumed or lost.
Read readHead(std::string_view wire, std::size_t chunk) {
  testing::ChunkedStream stream(wire, chunk);
  net::ByteQueue in;
  Read read;
  read.outcome = readRequestHead(Context::background(), stream, in, {}, read.head);
  read.rest.assign(in.data().begin(), in.data().end());
  std::array<std::uint8_t, 64> more{};
  for (;;) {
    auto n = stream.read(Context::background(), more);
    if (!n || *n == 0) {
      break;
    }
    read.rest.append(more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return read;
}

TEST(ProxyRequestHead, BytesBehindTheHeadStayForTheRelayWhateverPiecesTheyCameIn) {
  const std::string wire =
      "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01hello";
  // A chunk of 1 delivers the wire byte by byte, so the reader must stop exactly at the blank
  // line. A chunk of 4096 delivers everything at once, so the TLS bytes land in the queue.
  for (const std::size_t chunk : {1UL, 7UL, 4096UL}) {
    SCOPED_TRACE(chunk);
    const Read read = readHead(wire, chunk);
    ASSERT_EQ(read.outcome, HeadRead::Request);
    EXPECT_EQ(read.head.method, "CONNECT");
    EXPECT_EQ(read.head.target, "example.test:443");
    EXPECT_EQ(read.head.version, 11U);
    EXPECT_FALSE(read.head.has_body);
    EXPECT_TRUE(isRelayableConnect(read.head));
    EXPECT_EQ(read.rest, "\x16\x03\x01hello");
  }
}

TEST(ProxyRequestHead, OnlyBodilessHttp1ConnectIsRelayed) {
  struct Case {
    std::string wire;
    bool relayable;
    bool has_body;
  };
  // Content-Length 0 still counts as bodiless, and a lowercase method is not taken as CONNECT.
  const Case cases[] = {
      {"CONNECT a:1 HTTP/1.0\r\n\r\n", true, false},
      {"CONNECT a:1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false},
      {"CONNECT a:1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, true},
      {"CONNECT a:1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, true},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", false, false},
      {"connect a:1 HTTP/1.1\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const Read read = readHead(c.wire, 4096);
    ASSERT_EQ(read.outcome, HeadRead::Request);
    EXPECT_EQ(isRelayableConnect(read.head), c.relayable);
    EXPECT_EQ(read.head.has_body, c.has_body);
  }
}

TEST(ProxyRequestHead, MalformedOversizedAndCutOffHeads) {
  EXPECT_EQ(readHead("NOT HTTP\r\n\r\n", 4096).outcome, HeadRead::Malformed);
  EXPECT_EQ(readHead("CONNECT a:1 HTTP/2.0\r\n\r\n", 4096).outcome, HeadRead::Malformed);
  // A request line followed by end of stream, with no blank line, ends the same way as an empty
  // stream: End, not Malformed.
  EXPECT_EQ(readHead("CONNECT a:1 HTTP/1.1\r\n", 4096).outcome, HeadRead::End);
  EXPECT_EQ(readHead("", 4096).outcome, HeadRead::End);

  const std::string filler = "X-Filler: " + std::string(8192, 'x') + "\r\n";
  // The filler alone passes 8192 bytes; reading it 100 bytes at a time checks that the limit holds
  // across many small reads.
  EXPECT_EQ(readHead("CONNECT a:1 HTTP/1.1\r\n" + filler + "\r\n", 100).outcome,
            HeadRead::TooLarge);
  // A head of exactly the limit is taken.
  std::string head = "CONNECT a:1 HTTP/1.1\r\nX-Filler: ";
  // The 4 subtracted bytes are the closing "\r\n\r\n", so prefix plus filler plus terminator is
  // exactly kProxyHeaderLimit.
  head += std::string(kProxyHeaderLimit - head.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kProxyHeaderLimit);
  EXPECT_EQ(readHead(head + "early", 4096).outcome, HeadRead::Request);
  EXPECT_EQ(readHead(head + "early", 4096).rest, "early");
  // One byte more is refused however it arrives (the parser takes the
  // request line ahead of the rest and must not get a fresh allowance).
  const std::string over = head.substr(0, 40) + "x" + head.substr(40);
  // The extra byte lands inside the filler, because the prefix up to "X-Filler: " is 32 bytes. A
  // chunk of 16384 delivers the whole over-limit head in one read, and a chunk of 7 splits it
  // across many reads.
  for (const std::size_t chunk : {7UL, 4096UL, 16384UL}) {
    EXPECT_EQ(readHead(over + "early", chunk).outcome, HeadRead::TooLarge) << chunk;
  }
}

TEST(ProxyRequestHead, PlainRepliesCarryTheTextAndNoStore) {
  // Content-Length 23 is the 22 characters of the text plus the newline the reply appends.
  EXPECT_EQ(plainReply(403, "process_not_authorized", ReplyConnection::KeepAlive),
            "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 23\r\n\r\nprocess_not_authorized\n");
  // With Close, the reply also carries a Connection: close header.
  EXPECT_NE(plainReply(429, "busy", ReplyConnection::Close).find("\r\nConnection: close\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace veraro
