/*
 * Runs the TLS client against the fixture's test server. It covers handshake outcomes over a table
 * of trust roots, verified host names, protocol versions and client certificates, refusal of
 * unusable client configuration, half-close on a raw CONNECT stream, and concurrent reads and
 * writes on one stream. Each handshake case starts its own server, so one case's server settings
 * never carry into the next. The stream tests use the reply's take_over hook to get the raw
 * connection after the CONNECT request and run their own loop on it.
 */
#include "net/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/http.hpp"
#include "net/tcp.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::net::testing {
namespace {

using ::testing::HasSubstr;

// Replies with what the server saw of the TLS session.
testbed::HttpServerReply whoAmI(const testbed::HttpServerRequest& request) {
  // The body is the client's common name, or "-" if there is none, then a space, then the ALPN
  // protocol; with a verified client certificate over http/1.1 it reads "device-7 http/1.1".
  return text(request.client_common_name.value_or("-") + " " + request.alpn);
}

// One case: server options, client trust and identity, and the name the client checks. On success
// expected must equal the whole body; on failure it must appear somewhere in the error text.
struct HandshakeCase {
  std::string name;
  bool tls12_server = false;
  bool server_wants_client_ca = false;  // require a client certificate of client_ca
  std::optional<std::string> roots;     // nullopt: the system trust store
  const testbed::Certificate* client = nullptr;
  std::string host = "localhost";  // the name the client verifies
  std::string expected;            // the reply body, or a text of the failure
  bool ok = true;
};

TEST(Tls, HandshakeVerifiesTheServerAndPresentsTheClient) {
  const auto& pki = TestPki::get();
  const std::vector<HandshakeCase> cases = {
      {.name = "trusted server, host name", .roots = pki.server_ca.pem, .expected = "- http/1.1"},
      {.name = "trusted server, IP literal",
       .roots = pki.server_ca.pem,
       .host = "127.0.0.1",
       .expected = "- http/1.1"},
      {.name = "client certificate verified",
       .server_wants_client_ca = true,
       .roots = pki.server_ca.pem,
       .client = &pki.client,
       .expected = "device-7 http/1.1"},
      {.name = "TLS 1.2-only server",
       .tls12_server = true,
       .roots = pki.server_ca.pem,
       .expected = "protocol",
       .ok = false},
      {.name = "certificate for another host name",
       .roots = pki.server_ca.pem,
       .host = "gateway.example",
       .expected = "hostname mismatch",
       .ok = false},
      {.name = "certificate for another IP address",
       .roots = pki.server_ca.pem,
       .host = "127.0.0.2",
       .expected = "IP address mismatch",
       .ok = false},
      {.name = "certificate from another CA",
       .roots = pki.other_ca.pem,
       .expected = "certificate verify failed",
       .ok = false},
      {.name = "system trust store does not know the test CA",
       .roots = std::nullopt,
       .expected = "certificate verify failed",
       .ok = false},
      {.name = "client certificate missing",
       .server_wants_client_ca = true,
       .roots = pki.server_ca.pem,
       .expected = "certificate required",
       .ok = false},
      {.name = "client certificate from another CA",
       .server_wants_client_ca = true,
       .roots = pki.server_ca.pem,
       .client = &pki.other_client,
       .expected = "unknown ca",
       .ok = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings per case, so tls12_only and the client CA requirement hold only for this
    // server.
    TLSServerSettings tls = serverSettings();
    tls.tls12_only = c.tls12_server;
    if (c.server_wants_client_ca) {
      tls.client_ca_pem = pki.client_ca.pem;
      tls.require_client_certificate = true;
    }
    auto server = startServer(whoAmI, std::move(tls));
    ASSERT_TRUE(server);

    // A client certificate is set only when the case names one, so the "client certificate
    // missing" case presents none.
    TLSClientSettings client{.roots_pem = c.roots};
    if (c.client != nullptr) {
      client.client_certificate = ClientCertificate{c.client->pem, c.client->key_pem};
    }
    auto config = clientConfig(std::move(client));
    ASSERT_TRUE(config);
    const std::string address = server->authority();
    // dial_address sends every connection to this server whatever host the authority names, so the
    // case's host changes only the name the certificate is checked against.
    HttpTransport transport(
        {.tls = config, .dial_address = [&](std::string_view) { return address; }});
    // The authority pairs the case's host with the server's real port, for example gateway.example
    // with the listening port.
    HttpRequest request{
        .method = "GET", .authority = joinHostPort(c.host, server->port()), .target = "/"};
    auto reply = transport.roundTrip(Context::background(), request, 1024);
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->body.view(), c.expected);
    } else {
      ASSERT_FALSE(reply);
      // Every failure in the table comes back as Unavailable; the matched text is what tells the
      // failures apart.
      EXPECT_TRUE(reply.error().is(Code::Unavailable));
      EXPECT_THAT(reply.error().text(), HasSubstr(c.expected));
    }
  }
}

// create must refuse roots with no certificate in them, a certificate block whose contents don't
// parse, a key that belongs to another certificate, and an empty key.
TEST(Tls, ConfigurationRefusesUnusableMaterial) {
  const auto& pki = TestPki::get();
  const struct {
    std::string name;
    TLSClientSettings settings;
  } cases[] = {
      {"roots without a certificate", {.roots_pem = "no PEM here"}},
      {"damaged root",
       {.roots_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}},
      {"key of another certificate",
       {.roots_pem = pki.server_ca.pem,
        .client_certificate = ClientCertificate{pki.client.pem, pki.other_client.key_pem}}},
      {"no key",
       {.roots_pem = pki.server_ca.pem,
        .client_certificate = ClientCertificate{pki.client.pem, SecretString()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(TLSClientConfig::create(c.settings));
  }
}

// CONNECT-style use of a raw stream: the client ends its side, the server
// reads the end and still answers, and the client reads the answer and then
// the end.
TEST(Tls, HalfCloseLetsThePeerAnswer) {
  auto server = startServer([](const testbed::HttpServerRequest&) {
    testbed::HttpServerReply reply;
    // The handler reads until a read fails or returns 0, which is the client's half-close, and
    // only then writes, so the client sees an answer only if closing its side leaves the read side
    // open.
    reply.take_over = [](Stream& stream, const Context& ctx) {
      std::string received;
      std::array<std::uint8_t, 64> buffer{};
      for (;;) {
        auto n = stream.read(ctx, buffer);
        if (!n || *n == 0) {
          break;
        }
        received.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
      (void)stream.write(ctx, "got " + received);
      (void)stream.closeWrite();
    };
    return reply;
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  HttpRequest request{.method = "CONNECT",
                      .authority = server->authority(),
                      .target = "example.test:443",
                      .host = "example.test:443"};
  auto opened = transport.openStream(Context::background(), request);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->stream);
  Stream& stream = *opened->stream;
  ASSERT_TRUE(stream.write(Context::background(), "ping"));
  ASSERT_TRUE(stream.closeWrite());
  // Once the write side is closed, further writes must fail.
  EXPECT_FALSE(stream.write(Context::background(), "late"));

  std::string answer;
  std::array<std::uint8_t, 64> buffer{};
  // A read of 0 is the server's closeWrite; any error before that fails the test.
  for (;;) {
    auto n = stream.read(Context::background(), buffer);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) {
      break;
    }
    answer.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  EXPECT_EQ(answer, "got ping");
  // The remote address is the server that was dialled, not the CONNECT target.
  EXPECT_EQ(stream.remoteAddress().text(), server->authority());
}

// A tunnel reads and writes at the same time: a reader blocked on the
// connection must not hold up the writer, and the bytes must come back whole.
TEST(Tls, ReadsAndWritesRunAtTheSameTime) {
  auto server = startServer([](const testbed::HttpServerRequest&) {
    testbed::HttpServerReply reply;
    // An echo: each piece read is written straight back, and the loop ends on an error, at end of
    // stream or when a write fails.
    reply.take_over = [](Stream& stream, const Context& ctx) {
      std::array<std::uint8_t, 4096> buffer{};
      for (;;) {
        auto n = stream.read(ctx, buffer);
        if (!n || *n == 0 || !stream.write(ctx, std::span(buffer.data(), *n))) {
          return;
        }
      }
    };
    return reply;
  });
  ASSERT_TRUE(server);
  HttpTransport transport(transportSettings());
  // Small writes share records and reads; large ones span several records
  // and sends, and their records straddle the transport's reads.
  for (const std::size_t chunk : {std::size_t{1400}, std::size_t{100003}}) {
    SCOPED_TRACE("writes of " + std::to_string(chunk) + " bytes");
    auto opened = transport.openStream(Context::background(),
                                       makeRequest("CONNECT", server->authority(), "echo:7"));
    ASSERT_TRUE(opened && opened->stream);
    Stream& stream = *opened->stream;

    // About 2.8 MB per run: 2800000 / 1400 gives 2000 writes of 1400 bytes, and 2800000 / 100003
    // gives 27 writes, 2700081 bytes in all.
    const std::size_t chunks = 2800000 / chunk;
    std::vector<std::uint8_t> sent(chunk * chunks);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // The i / 251 term shifts the i * 7 pattern, so it does not repeat every 256 bytes and a
      // lost or repeated 256-byte block still changes the compared bytes.
      sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    std::vector<std::uint8_t> received(sent.size());
    // The reader starts before any write: the server echoes every byte back, so with nothing
    // reading, the buffers would fill and the writes would block for good. It also shows that a
    // blocked read does not hold up writes.
    std::jthread reader([&] { EXPECT_TRUE(readFull(stream, Context::background(), received)); });
    for (std::size_t i = 0; i < chunks; ++i) {
      ASSERT_TRUE(stream.write(Context::background(),
                               std::span<const std::uint8_t>(sent).subspan(i * chunk, chunk)));
    }
    // Joined before the compare, so received is complete and no longer touched by the reader
    // thread.
    reader.join();
    EXPECT_TRUE(sent == received);
  }
}

}  // namespace
}  // namespace veraro::net::testing
