/*
 * Tests HttpTransport against the fixture's in-process server. It covers header size limits, how
 * requests are written and which ones are refused, redirects, body limits, the response header
 * timeout, cancellation from the caller's context, the idle connection pool, connections the
 * server closes, upgrades, and the dial address hook. Each test starts its own server whose
 * handler builds a reply from the request. Most tests check both what the client returns and what
 * the server saw or counted.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

using ::testing::HasSubstr;

// A reply whose status line and headers take exactly `size` bytes.
std::string replyWithHeaderSize(std::size_t size) {
  // The fixed text before the pad is 43 bytes and the terminator is 4. For a size of 8192 the pad
  // is therefore 8145 bytes, bringing the status line and headers to exactly 8192, followed by the
  // two-byte body.
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'a') + end + "ok";
}

TEST(HttpClient, ResponseHeadersUpToTheLimitAndNotOneByteMore) {
  // Each limit is tried at exactly its size and one byte over, which pins the limit as inclusive.
  for (const std::size_t limit : {8192u, 16384u}) {
    for (const std::size_t size : {limit, limit + 1}) {
      SCOPED_TRACE(std::to_string(limit) + " / " + std::to_string(size));
      auto server = startServer([&](const testbed::HttpServerRequest&) {
        testbed::HttpServerReply reply;
        reply.raw = replyWithHeaderSize(size);
        return reply;
      });
      ASSERT_TRUE(server);
      auto settings = transportSettings();
      settings.max_response_header_bytes = limit;
      HttpTransport transport(settings);
      // 1024 is the body limit for this call; the two-byte body is well under it.
      auto reply = transport.roundTrip(Context::background(), get(*server), 1024);
      if (size <= limit) {
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->body.view(), "ok");
      } else {
        ASSERT_FALSE(reply);
        // An oversized header block is an Unavailable error that mentions exceeding the limit, not
        // a truncated reply.
        EXPECT_TRUE(reply.error().is(Code::Unavailable));
        EXPECT_THAT(reply.error().text(), HasSubstr("exceed"));
      }
    }
  }
}

TEST(HttpClient, RequestCarriesHostHeadersAndBodyInOrder) {
  std::vector<std::string> seen;
  // The handler records headers in arrival order and then the method, target and body. Comparing
  // the whole vector therefore checks both order and content.
  auto server = startServer([&](const testbed::HttpServerRequest& request) {
    for (const auto& header : request.headers) {
      seen.push_back(header.name + ": " + header.value);
    }
    seen.push_back(request.method + " " + request.target + " " + request.body);
    return text("{}");
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  HttpRequest request{.method = "POST",
                      .authority = server->authority(),
                      .target = "/v1/login",
                      .headers = {{"Accept", "application/json"}, {"User-Agent", "VERARO/0.4.7"}},
                      .body = SecretString(R"({"password":"p"})")};
  auto reply = transport.roundTrip(Context::background(), request, 1024);
  ASSERT_TRUE(reply) << reply.error().text();
  // Host comes first, taken from the authority, then the caller's headers in their given order,
  // then Content-Length, which is 16 for this JSON body.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Host: " + server->authority(), "Accept: application/json",
                                      "User-Agent: VERARO/0.4.7", "Content-Length: 16",
                                      R"(POST /v1/login {"password":"p"})"}));

  // Empty POSTs still say how long they are; requests that would smuggle a
  // header or a line are refused before anything is sent.
  seen.clear();
  ASSERT_TRUE(transport.roundTrip(
      Context::background(), {.method = "POST", .authority = server->authority(), .target = "/"},
      1024));
  // Only presence is checked here, not position.
  EXPECT_THAT(seen, ::testing::Contains("Content-Length: 0"));
  // Each request is refused with Code::Config: a space in the target, CR LF in a header value, a
  // caller-supplied Host, userinfo in the authority, and a space in the method.
  const HttpRequest bad[] = {
      {.method = "GET", .authority = server->authority(), .target = "/a b"},
      {.method = "GET",
       .authority = server->authority(),
       .target = "/",
       .headers = {{"X", "a\r\nY: b"}}},
      {.method = "GET",
       .authority = server->authority(),
       .target = "/",
       .headers = {{"Host", "x"}}},
      {.method = "GET", .authority = "user@host:443", .target = "/"},
      {.method = "G T", .authority = server->authority(), .target = "/"},
  };
  for (const auto& refusable : bad) {
    auto refused = transport.roundTrip(Context::background(), refusable, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::Config);
  }
}

TEST(HttpClient, RedirectsAreFailuresAndNeverFollowed) {
  // The handler would answer any other target with "followed". A count of exactly one request
  // proves that no redirect code made the client send a second one.
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    SCOPED_TRACE(status);
    std::atomic<int> requests = 0;
    auto server = startServer([&](const testbed::HttpServerRequest& request) {
      ++requests;
      if (request.target != "/") {
        return text("followed");
      }
      testbed::HttpServerReply reply = text("", status);
      reply.headers = {{"Location", "/elsewhere"}};
      return reply;
    });
    ASSERT_TRUE(server);
    HttpTransport transport(transportSettings());
    auto reply = transport.roundTrip(Context::background(), get(*server), 1024);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), Code::Unavailable);
    EXPECT_EQ(requests, 1);
  }
}

TEST(HttpClient, BodyLimitIsReportedNotSilentlyCut) {
  auto server = startServer([](const testbed::HttpServerRequest& request) {
    // /exact gets 64 bytes and any other target gets 65, one over the 64-byte limit used below.
    return text(std::string(request.target == "/exact" ? 64 : 65, 'x'));
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  auto exact = transport.roundTrip(Context::background(), get(*server, "/exact"), 64);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->body_over_limit);
  EXPECT_EQ(exact->body.size(), 64u);
  auto over = transport.roundTrip(Context::background(), get(*server, "/over"), 64);
  ASSERT_TRUE(over);
  // Going over the limit still returns the reply and its status, but flags it and keeps none of
  // the body rather than the first 64 bytes.
  EXPECT_TRUE(over->body_over_limit);
  EXPECT_TRUE(over->body.empty());
  EXPECT_EQ(over->status, 200u);
}

TEST(HttpClient, ResponseHeaderTimeout) {
  auto server = startServer([](const testbed::HttpServerRequest& request) {
    testbed::HttpServerReply reply = text("late");
    // /slow waits 2 s, far past the 300 ms timeout, while /quick's 50 ms fits inside it.
    reply.delay = request.target == "/slow" ? 2s : 50ms;
    return reply;
  });
  ASSERT_TRUE(server);
  auto settings = transportSettings();
  settings.response_header_timeout = 300ms;
  HttpTransport transport(settings);

  // The quick request shows that the timeout does not fire on a reply that arrives in time.
  EXPECT_TRUE(transport.roundTrip(Context::background(), get(*server, "/quick"), 1024));
  const auto start = Clock::now();
  auto reply = transport.roundTrip(Context::background(), get(*server, "/slow"), 1024);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Unavailable);
  // The error text reports the configured timeout in milliseconds.
  EXPECT_THAT(reply.error().text(), HasSubstr("no reply headers within 300 ms"));
  EXPECT_GE(millis(elapsed), 300);
  // Elapsed time must reach the timeout and stay within 250 ms beyond it.
  EXPECT_LT(millis(elapsed), 300 + 250);
}

// Cancellation and deadlines of the caller's context reach a request that
// waits for its reply, within 50 ms (measured with room for a busy machine).
TEST(HttpClient, CallerContextInterruptsAWaitingRequest) {
  auto server = startServer([](const testbed::HttpServerRequest&) {
    testbed::HttpServerReply reply = text("never");
    // The 10 s delay outlasts both the 200 ms cancel and the 200 ms timeout, so only those can end
    // the requests.
    reply.delay = 10s;
    return reply;
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());

  const Context cancelled = Context::withCancel(Context::background());
  Clock::time_point cancelled_at;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);  // real time: the request waits in the kernel
    cancelled_at = Clock::now();
    cancelled.cancel();
  });
  auto reply = transport.roundTrip(cancelled, get(*server), 1024);
  const auto returned_at = Clock::now();
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), Code::Unavailable);
  // Latency is measured from the moment cancel() ran, not from the start of the request.
  EXPECT_LT(millis(returned_at - cancelled_at), 50 + 150);

  const auto start = Clock::now();
  auto timed_out =
      transport.roundTrip(Context::withTimeout(Context::background(), 200ms), get(*server), 1024);
  ASSERT_FALSE(timed_out);
  // With a timed context the bound is the 200 ms timeout plus the same 50 + 150 ms allowance.
  EXPECT_LT(millis(Clock::now() - start), 200 + 50 + 150);
}

TEST(HttpClient, KeepsAtMostFourIdleConnectionsAndClosesIdleOnes) {
  auto server = startServer([](const testbed::HttpServerRequest& request) {
    testbed::HttpServerReply reply = text(std::to_string(request.connection));
    if (request.target == "/overlap") {
      reply.delay = 300ms;  // keeps six requests on six connections at once
    }
    return reply;
  });
  ASSERT_TRUE(server);
  auto settings = transportSettings();
  // The 400 ms idle time-out outlasts the 300 ms overlap delay, so the kept connections survive
  // the burst and then expire.
  settings.idle_timeout = 400ms;
  HttpTransport transport(settings);

  // Sequential requests reuse one connection.
  auto first = transport.roundTrip(Context::background(), get(*server), 1024);
  auto second = transport.roundTrip(Context::background(), get(*server), 1024);
  ASSERT_TRUE(first && second);
  // Each body is the server's connection number, so equal bodies mean the second request reused
  // the first connection.
  EXPECT_EQ(first->body.view(), second->body.view());
  EXPECT_EQ(server->connectionsAccepted(), 1u);

  // Six at once need six connections; four of them are kept afterwards.
  {
    // The jthreads join when the vector leaves this block, so all six requests have finished
    // before anything is counted.
    std::vector<std::jthread> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&] {
        EXPECT_TRUE(transport.roundTrip(Context::background(), get(*server, "/overlap"), 1024));
      });
    }
  }
  EXPECT_EQ(server->connectionsAccepted(), 6u);
  // Two of the six connections are not kept, and waiting for four open ones confirms the server
  // also sees them closed.
  EXPECT_EQ(transport.idleConnectionCount(), 4u);
  EXPECT_TRUE(server->waitForOpenConnections(4, 2s));

  // Idle ones are closed once the idle time-out has passed.
  EXPECT_TRUE(server->waitForOpenConnections(0, 2s));
  EXPECT_EQ(transport.idleConnectionCount(), 0u);
  ASSERT_TRUE(transport.roundTrip(Context::background(), get(*server), 1024));
  // With the pool empty, the next request must open a seventh connection.
  EXPECT_EQ(server->connectionsAccepted(), 7u);
}

TEST(HttpClient, ConnectionsTheServerEndedAreNotReused) {
  auto server = startServer([](const testbed::HttpServerRequest& request) {
    testbed::HttpServerReply reply = text(std::to_string(request.connection));
    // Ends the connection after the reply without announcing it, as a
    // server whose keep-alive time ran out does.
    reply.close = request.target == "/then-close";
    return reply;
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  // The server closes this connection silently after replying. Each later request must still
  // succeed, whether GET or POST, on a new connection instead of failing on the dead pooled one.
  ASSERT_TRUE(transport.roundTrip(Context::background(), get(*server, "/then-close"), 1024));
  ASSERT_TRUE(server->waitForOpenConnections(0, 2s));
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    HttpRequest request = get(*server, "/then-close");
    request.method = method;
    auto reply = transport.roundTrip(Context::background(), request, 1024);
    ASSERT_TRUE(reply) << reply.error().text();
    ASSERT_TRUE(server->waitForOpenConnections(0, 2s));
  }
  // Three connections in all: one for the first request and one each for GET and POST, none reused
  // after a close.
  EXPECT_EQ(server->connectionsAccepted(), 3u);

  // "Connection: close" from the server is obeyed as well.
  auto closing = startServer([](const testbed::HttpServerRequest&) {
    testbed::HttpServerReply reply = text("bye");
    reply.headers = {{"Connection", "close"}};
    return reply;
  });
  ASSERT_TRUE(closing);
  HttpTransport fresh(transportSettings());
  ASSERT_TRUE(fresh.roundTrip(Context::background(), get(*closing), 1024));
  // A reply carrying Connection: close leaves nothing in the pool.
  EXPECT_EQ(fresh.idleConnectionCount(), 0u);
}

TEST(HttpClient, UpgradeHandsOverTheStreamWithBytesBehindTheHeaders) {
  auto server = startServer([](const testbed::HttpServerRequest& request) {
    if (request.target != "/v1/ip" || request.header("Upgrade") == nullptr) {
      return text("no upgrade", 426);
    }
    testbed::HttpServerReply reply;
    reply.status = 101;
    reply.headers = {{"Upgrade", *request.header("Upgrade")}, {"Connection", "Upgrade"}};
    reply.trailing = "early";  // in the same write as the headers
    // The server echoes the four ping bytes back only after reading all of them.
    reply.take_over = [](Stream& stream, const Context& ctx) {
      std::array<std::uint8_t, 4> ping{};
      if (readFull(stream, ctx, ping)) {
        (void)stream.write(ctx, std::span<const std::uint8_t>(ping));
      }
    };
    return reply;
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  HttpRequest request = get(*server, "/v1/ip");
  request.headers = {{"Connection", "Upgrade"}, {"Upgrade", "zel-ip/1"}};
  auto opened = transport.openStream(Context::background(), request);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->response.status, 101u);
  EXPECT_EQ(*findHeader(opened->response.headers, "upgrade"), "zel-ip/1");
  ASSERT_TRUE(opened->stream);
  // Bytes the server wrote right behind the 101 headers are returned as buffered rather than lost
  // with the header read.
  EXPECT_EQ(std::string(opened->buffered.begin(), opened->buffered.end()), "early");

  // PrefixedStream serves the buffered bytes before reading from the stream, so nine bytes read
  // come back as "early" followed by the echoed "ping".
  PrefixedStream stream(std::move(opened->stream), std::move(opened->buffered));
  ASSERT_TRUE(stream.write(Context::background(), "ping"));
  std::array<std::uint8_t, 9> received{};
  ASSERT_TRUE(readFull(stream, Context::background(), received));
  EXPECT_EQ(std::string(received.begin(), received.end()), "earlyping");

  // A refusal comes back as a status, without a stream.
  auto refused = transport.openStream(Context::background(), get(*server, "/v1/ip"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->response.status, 426u);
  EXPECT_FALSE(refused->stream);
}

TEST(HttpClient, DialHookChoosesTheAddressButNotTheName) {
  auto server = startServer(
      [](const testbed::HttpServerRequest& request) { return text(*request.header("Host")); });
  ASSERT_TRUE(server);
  std::vector<std::string> asked;
  auto settings = transportSettings();
  // The hook gets the host:port to dial and returns the test server's real address, while the
  // request's Host header is left as written.
  settings.dial_address = [&](std::string_view address) {
    asked.emplace_back(address);
    return server->authority();
  };
  HttpTransport transport(settings);
  // No port: port 443 is dialled, and Host carries no port.
  auto reply = transport.roundTrip(
      Context::background(), {.method = "GET", .authority = "localhost", .target = "/"}, 1024);
  ASSERT_TRUE(reply) << reply.error().text();
  // The handler echoes the Host header, so the body shows the name the client sent.
  EXPECT_EQ(reply->body.view(), "localhost");
  EXPECT_EQ(asked, std::vector<std::string>{"localhost:443"});
}

}  // namespace
}  // namespace veraro::net::testing
