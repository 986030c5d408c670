#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_wire.hpp"
#include "support/chunked_stream.hpp"

namespace veraro::net {
namespace {

using ::testing::HasSubstr;
using veraro::testing::ChunkedStream;

struct ReadReply {
  Status status;
  HttpResponse response;
  bool reusable = false;
};

// Reads one reply as the client does, the stream giving `chunk` bytes per read.
ReadReply readReply(std::string_view wire, std::size_t chunk, std::size_t body_limit = 1024) {
  ChunkedStream stream(wire, chunk);
  ReplyReader reader(1024, body_limit, ReplyReader::Body::Read);
  ReadReply out;
  HeadOutcome head;
  out.status = reader.readHead(Context::background(), stream, std::chrono::seconds(5), head);
  if (!out.status) {
    return out;
  }
  out.response = reader.head();
  auto over =
      head.body_over_limit ? Result<bool>(true) : reader.readBody(Context::background(), stream);
  if (!over) {
    out.status = fail(over.error());
    return out;
  }
  out.response.body_over_limit = *over;
  out.response.body = reader.takeBody();
  out.reusable = reader.reusable();
  return out;
}

// A server may send a reply in pieces of any size, down to single bytes; the
// reply read must not depend on where they were cut.
TEST(ReplyReader, ReadsTheSameReplyWhateverPiecesItArrivesIn) {
  struct Case {
    const char* name;
    std::string wire;
    unsigned status;
    std::string body;
    bool reusable;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       200, "hello", true},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello", true},
      {"chunked, empty", "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0\r\n\r\n", 200, "",
       true},
      {"chunked, empty with extension",
       "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0;a\r\n\r\n", 200, "", true},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", 200,
       "hello", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {1u, 2u, 3u, 4u, 5u, 7u, 4096u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(chunk) + " bytes per read");
      const auto read = readReply(c.wire, chunk);
      ASSERT_TRUE(read.status) << read.status.error().text();
      EXPECT_EQ(read.response.status, c.status);
      EXPECT_EQ(read.response.body.view(), c.body);
      EXPECT_EQ(read.reusable, c.reusable);
    }
  }
}

// Boost.Beast 1.74 asserts that the parser is handed at least five bytes once
// it has seen a chunked reply's last chunk size; a fourth byte arriving on its
// own used to abort every build with assertions on.
TEST(ReplyReader, ChunkedReplyCutInsideItsEndFailsWithoutAborting) {
  for (const std::string_view wire : {
           "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0\r\n\r",
           "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0\r\n",
           "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n0;",
           "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n1\r\nx\r\n0\r\n\r",
       }) {
    for (const std::size_t chunk : {1u, 2u, 4096u}) {
      SCOPED_TRACE(std::to_string(chunk) + " bytes per read");
      const auto read = readReply(wire, chunk);
      ASSERT_FALSE(read.status);
      EXPECT_TRUE(read.status.error().is(Code::Unavailable));
      EXPECT_THAT(read.status.error().text(), HasSubstr("ended inside the reply body"));
    }
  }
}

TEST(ReplyReader, BodiesOverTheLimitAreDropped) {
  for (const std::string_view wire : {
           "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret",
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nsec\r\n3\r\nret\r\n0\r\n\r\n",
           "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nsecret",
       }) {
    for (const std::size_t chunk : {1u, 4096u}) {
      const auto read = readReply(wire, chunk, 5);
      ASSERT_TRUE(read.status) << read.status.error().text();
      EXPECT_TRUE(read.response.body_over_limit) << wire;
      EXPECT_EQ(read.response.body.view(), "") << wire;
    }
  }
}

}  // namespace
}  // namespace veraro::net
