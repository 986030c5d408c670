/*
 * Tests the control protocol end to end with a scripted fake transport: how requests and replies
 * encode to JSON, which requests pass validation, how length-prefixed frames are written and read
 * within their bounds, how the client call retries and maps failures to catalogue codes, and how
 * the service loop admits each caller. The fake records what each side wrote, how many reads
 * happened and which owner the listener was given. Each test builds its own fake, so no state is
 * shared between tests or table rows.
 */
#include "control/service_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_control_transport.hpp"
#include "product/messages.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::controlFrame;
using testing::FakeControlScript;
using testing::FakeControlTransport;

// Dereferences the parse result without checking it, so every literal passed here must be a valid
// timestamp.
Time at(std::string_view text) {
  return *parseRFC3339(text);
}

// Leaves version at its default, which the encodings below show as 1, and leaves account and
// password empty unless given.
ServiceRequest request(std::string operation, std::string account = {}, std::string password = {}) {
  ServiceRequest out;
  out.operation = std::move(operation);
  out.account = std::move(account);
  out.password = std::move(password);
  return out;
}

// Every field other than state and error keeps its default; the first encoding in
// WriteKeysInOrderWithTheirOmissions shows attempts 0 and protected false.
ServiceReply replyOf(std::string state, std::string error = {}) {
  ServiceReply out;
  out.state = std::move(state);
  out.error = std::move(error);
  return out;
}

// A reply with every optional part filled in, used both as the handler's canned answer and as the
// expected frame an owner receives; admins get it without account and view.
ServiceReply ownerReply() {
  ServiceReply reply = replyOf("connected");
  reply.attempts = 3;
  reply.account = "alice";
  reply.is_protected = true;
  reply.view.emplace();
  reply.view->connected_at = at("2024-05-01T08:00:00Z");
  reply.view->updated_at = at("2024-05-01T08:05:00Z");
  reply.view->region = "eu";
  return reply;
}

// Each state has one lowercase word in both directions, and parsing is exact: wrong case, a
// trailing space, an empty word or an unknown word all give nullopt.
TEST(ServiceRecords, StatesHaveTheirWireWords) {
  const std::vector<std::pair<ServiceState, std::string_view>> words = {
      {ServiceState::Idle, "idle"},           {ServiceState::Connecting, "connecting"},
      {ServiceState::Connected, "connected"}, {ServiceState::Recovering, "recovering"},
      {ServiceState::Blocked, "blocked"},     {ServiceState::Disconnecting, "disconnecting"},
      {ServiceState::Busy, "busy"},           {ServiceState::Error, "error"},
  };
  for (const auto& [state, word] : words) {
    EXPECT_EQ(serviceStateWord(state), word);
    EXPECT_EQ(parseServiceState(word), state);
  }
  for (const std::string_view other : {"", "running", "Idle", "idle "}) {
    EXPECT_EQ(parseServiceState(other), std::nullopt) << other;
  }
}

// Version comes first, and attempts and protected are always written; an empty account, error or
// absent view is left out, while an absent usage inside a view is written as null and a false
// usage_truncated is left out.
TEST(ServiceRecords, WriteKeysInOrderWithTheirOmissions) {
  EXPECT_EQ(json::encodeJSON(replyOf("idle")),
            R"({"version":1,"state":"idle","attempts":0,"protected":false})");
  EXPECT_EQ(json::encodeJSON(ownerReply()),
            R"({"version":1,"state":"connected","attempts":3,"account":"alice","view":)"
            R"({"connected_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:05:00Z",)"
            R"("region":"eu","usage":null},"protected":true})");

  // Default times encode as the year-one zero time, and budget strings and counters are written
  // even when empty or zero.
  ServiceView view;
  view.region = "eu";
  view.usage_truncated = true;
  Budget budget;
  budget.period = "month";
  budget.mode = "ip";
  budget.limit = -1;
  budget.expires = at("2024-06-01T00:00:00Z");
  budget.download = 5;
  budget.sequence = 9;
  view.usage = std::vector<Budget>{budget};
  EXPECT_EQ(json::encodeJSON(view),
            R"({"connected_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
            R"("region":"eu","usage":[{"id":"","node_id":"","account_id":"","period":"month",)"
            R"("mode":"ip","limit":-1,"expires":"2024-06-01T00:00:00Z","reserved":0,"upload":0,)"
            R"("download":5,"sequence":9}],"usage_truncated":true})");

  // Empty account and password keys are left out of a request.
  EXPECT_EQ(json::encodeJSON(request("status")), R"({"version":1,"operation":"status"})");
  EXPECT_EQ(json::encodeJSON(request("connect", "alice", "pw")),
            R"({"version":1,"operation":"connect","account":"alice","password":"pw"})");
}

// Outcomes from validate(): a version other than 1 gives Config; credentials on status or
// disconnect, or an unknown or empty operation, gives Denied; a connect whose account is empty,
// has surrounding whitespace (Unicode spaces included), control bytes or broken UTF-8 gives Auth,
// as does an empty password or one that is not valid UTF-8. Limits are inclusive: 128 ASCII
// account bytes and 4100 password bytes pass, 129 and 4101 fail.
TEST(ServiceRecords, RequestRules) {
  struct Case {
    ServiceRequest request;
    Code code;  // None: valid
  };
  ServiceRequest old_version = request("status");
  old_version.version = 2;
  const std::vector<Case> cases = {
      {request("status"), Code::None},
      {request("disconnect"), Code::None},
      {request("connect", "alice", "pw"), Code::None},
      {request("connect", std::string(128, 'a'), std::string(4100, 'p')), Code::None},
      {request("connect", "用户", "密码"), Code::None},
      {old_version, Code::Config},
      {request("status", "alice"), Code::Denied},
      {request("disconnect", "", "pw"), Code::Denied},
      {request("restart"), Code::Denied},
      {request(""), Code::Denied},
      {request("connect", " alice", "pw"), Code::Auth},
      {request("connect", "alice\t", "pw"), Code::Auth},
      {request("connect", "alice\u3000", "pw"), Code::Auth},  // ideographic space
      {request("connect", std::string(129, 'a'), "pw"), Code::Auth},
      {request("connect", "", "pw"), Code::Auth},
      {request("connect", "al\nice", "pw"), Code::Auth},
      {request("connect", std::string("al\0ice", 6), "pw"), Code::Auth},
      {request("connect", "al\xC3", "pw"), Code::Auth},
      {request("connect", "alice", ""), Code::Auth},
      {request("connect", "alice", std::string(4101, 'p')), Code::Auth},
      {request("connect", "alice", "\xED\xA0\x80"), Code::Auth},  // a surrogate
  };
  for (const auto& c : cases) {
    // Labels any failing row with the request as it would be encoded.
    SCOPED_TRACE(json::encodeJSON(c.request));
    auto status = c.request.validate();
    if (c.code == Code::None) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code(), c.code);
    }
  }
}

TEST(ServiceFrames, RoundTripAndLengthBounds) {
  const Context ctx = Context::background();
  FakeControlTransport transport;
  {
    // The block ends the connection before the bytes the server received are compared.
    auto connection = transport.connect(ctx);
    ASSERT_TRUE(connection && *connection);
    ASSERT_TRUE(writeServiceFrame(ctx, **connection, ownerReply()));
  }
  EXPECT_EQ(transport.server->output, controlFrame(json::encodeJSON(ownerReply())));

  // Read back what was written, and the bounds: exactly 8,192 body bytes is
  // fine, 0 and 8,193 are refused before the body is read.
  const std::string head = R"({"version":1,"operation":"status","account":")";
  // Builds a body of exactly 8192 bytes: the head, then filler of 8192 minus the head's length
  // minus 2, then the two closing characters.
  const std::string largest = head + std::string(8192 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(largest.size(), 8192u);
  struct Case {
    std::string input;
    Code code;
  };
  const std::vector<Case> cases = {
      {transport.server->output, Code::None},
      {controlFrame(largest), Code::None},
      {controlFrame(""), Code::Denied},
      {controlFrame(largest + " "), Code::Denied},
      {controlFrame("not json"), Code::Config},
      {controlFrame(R"({"version":1,"operation":"status"} {})"), Code::Config},
      {controlFrame(R"({"version":1,"operation":"status","extra":1})"), Code::Config},
      {controlFrame(R"({"version":1,"version":1,"operation":"status"})"), Code::Config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    FakeControlTransport peer;
    peer.server->input = c.input;
    auto connection = peer.connect(ctx);
    ServiceRequest into = request("untouched");
    ServiceReply reply_into;
    // Only the frame written by the round trip above carries a state key, so that row is read as a
    // reply and every other row as a request.
    const bool is_reply = c.input.find("\"state\"") != std::string::npos;
    auto status = is_reply ? readServiceFrame(ctx, **connection, reply_into)
                           : readServiceFrame(ctx, **connection, into);
    if (c.code == Code::None) {
      ASSERT_TRUE(status) << status.error().text();
      if (is_reply) {
        EXPECT_EQ(reply_into, ownerReply());
      } else {
        EXPECT_EQ(into.account.size(), 8192 - head.size() - 2);
      }
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().code(), c.code) << status.error().text();
      // A failed read leaves the target as it was, so decoding never fills a request partway.
      EXPECT_EQ(into.operation, "untouched");
      // A refused length ends reading before any body byte is taken.
      if (c.code == Code::Denied) {
        // Only the length was read; a refused length never leads to a read of the body.
        EXPECT_EQ(peer.server->reads, 1u);
      }
    }
  }
}

// Inputs that stop before a complete frame fail with no catalogue code as the first code, unlike
// the Denied and Config refusals of the previous test.
TEST(ServiceFrames, TruncatedInputAndFailingWrites) {
  const Context ctx = Context::background();
  for (std::string input :
       {std::string("\0\0", 2), controlFrame(R"({"version":1})").substr(0, 9)}) {
    FakeControlTransport peer;
    peer.server->input = input;
    auto connection = peer.connect(ctx);
    ServiceReply reply;
    auto status = readServiceFrame(ctx, **connection, reply);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().firstCode(), Code::None) << status.error().text();
  }

  // A stream that takes a few bytes at a time still gets the whole frame.
  FakeControlTransport chunked;
  // The fake accepts at most 3 bytes per write, so the frame only arrives whole if the writer
  // keeps writing until every byte is sent.
  chunked.server->write_chunk = 3;
  auto connection = chunked.connect(ctx);
  ASSERT_TRUE(writeServiceFrame(ctx, **connection, request("status")));
  EXPECT_EQ(chunked.server->output, controlFrame(R"({"version":1,"operation":"status"})"));

  // A body above the limit is refused before anything is written.
  FakeControlTransport big;
  connection = big.connect(ctx);
  // An 8200-byte account pushes the body past 8192 bytes, so the size check fails before any byte
  // reaches the stream.
  auto status = writeServiceFrame(ctx, **connection, request("status", std::string(8200, 'a')));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::Denied);
  EXPECT_TRUE(big.server->output.empty());

  // A failing write is returned.
  FakeControlTransport stuck;
  // Only failure is checked here; no particular code is expected.
  stuck.server->write_failure = Error::plain("pipe broke");
  connection = stuck.connect(ctx);
  EXPECT_FALSE(writeServiceFrame(ctx, **connection, request("status")));
}

// --- client ------------------------------------------------------------

TEST(callVPNService, RetriesWhileBusyThenReturnsTheReply) {
  // The first three connects report busy and the fourth succeeds, hence four connect calls; the
  // elapsed time of at least 60ms shows the retries wait between attempts instead of spinning.
  FakeControlTransport transport;
  transport.busy_attempts = 3;
  transport.server->input = controlFrame(json::encodeJSON(ownerReply()));
  const auto started = std::chrono::steady_clock::now();
  auto reply = callVPNService(Context::background(), request("status"), transport);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, ownerReply());
  EXPECT_EQ(transport.connect_calls, 4);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_EQ(transport.server->output, controlFrame(R"({"version":1,"operation":"status"})"));
}

// Each failure must give its catalogue code and the catalogue's own message for that code, so the
// caller sees no underlying detail. Invalid requests fail before connecting; a busy endpoint that
// never frees up ends with Unavailable at the deadline; a server that closes, hangs or sends a
// malformed reply gives Unavailable after the request was written; a reply of another version or
// with none gives Config. An error-state reply is still a successful call.
TEST(callVPNService, FailuresMapToTheCatalogue) {
  struct Case {
    std::string name;
    std::function<void(FakeControlTransport&)> setup;
    ServiceRequest request;
    Code code;
    bool wrote;  // the request reached the server
  };
  // The encoded idle reply, returned to a disconnect in the last row.
  const std::string idle = R"({"version":1,"state":"idle","attempts":0,"protected":false})";
  const std::vector<Case> cases = {
      {"invalid request", [](auto&) {}, request("status", "alice"), Code::Denied, false},
      {"bad connect", [](auto&) {}, request("connect", " alice", "pw"), Code::Auth, false},
      {"endpoint missing", [](auto& t) { t.connect_failure = Error::fromErrno("connect", 111); },
       request("status"), Code::Unavailable, false},
      {"busy until the deadline", [](auto& t) { t.busy_attempts = -1; }, request("status"),
       Code::Unavailable, false},
      {"not the installed service", [](auto& t) { t.server_installed = false; }, request("status"),
       Code::Denied, false},
      {"write fails", [](auto& t) { t.server->write_failure = Error::fromErrno("send", 32); },
       request("status"), Code::Unavailable, false},
      {"closed without a reply", [](auto&) {}, request("status"), Code::Unavailable, true},
      {"silent server", [](auto& t) { t.server->hang_at_end = true; }, request("status"),
       Code::Unavailable, true},
      {"malformed reply",
       [](auto& t) { t.server->input = controlFrame("{\"version\":1,\"x\":1}"); },
       request("status"), Code::Unavailable, true},
      {"reply of another version",
       [](auto& t) { t.server->input = controlFrame(R"({"version":2,"state":"idle"})"); },
       request("status"), Code::Config, true},
      {"reply without a version",
       [](auto& t) { t.server->input = controlFrame(R"({"state":"idle"})"); }, request("status"),
       Code::Config, true},
      {"error reply is the caller's",
       [&](auto& t) {
         t.server->input = controlFrame(R"({"version":1,"state":"error","error":"x"})");
       },
       request("status"), Code::None, true},
      {"idle", [&](auto& t) { t.server->input = controlFrame(idle); }, request("disconnect"),
       Code::None, true},
  };
  // Each row gets a fresh fake, so one row's setup cannot leak into another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlTransport transport;
    c.setup(transport);
    // A short caller deadline stands in for the ten-second bound.
    const Context ctx = Context::withTimeout(Context::background(), 200ms);
    auto reply = callVPNService(ctx, c.request, transport);
    if (c.code == Code::None) {
      EXPECT_TRUE(reply) << reply.error().text();
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), c.code) << reply.error().text();
      EXPECT_EQ(message(reply.error()), message(Error(c.code)));
    }
    // Checks whether any request bytes reached the server; in the failing-write row the output
    // stays empty.
    EXPECT_EQ(!transport.server->output.empty(), c.wrote);
  }
}

// --- service -----------------------------------------------------------

constexpr std::string_view kOwner = "S-1-5-21-1-2-3-1001";

// Holds the requests the handler saw, in order, and the final status of the serving loop.
struct Served {
  std::vector<ServiceRequest> handled;
  Status result;
};

// Runs the service loop with a handler that records each request and returns one fixed reply, and
// a 300ms window per client exchange. The fake ends the loop once it runs out of scripted clients,
// so the result is always an error.
Served serve(FakeControlTransport& transport, ServiceReply reply = ownerReply(),
             std::string_view owner = kOwner) {
  Served served;
  served.result = serveVPNService(
      Context::background(), owner,
      [&](const Context& ctx, const ServiceRequest& r) {
        // The handler gets a context with a deadline even though the loop runs on the background
        // context.
        EXPECT_TRUE(ctx.deadline().has_value());
        served.handled.push_back(r);
        return reply;
      },
      transport, ServeOptions{.exchangeWindow = 300ms});
  return served;
}

// The owner gets the full reply to any valid request; an admin may only ask for status or
// disconnect and gets the reply without account and view. Anyone else, and any caller whose
// identity cannot be read, is dropped with no reply. A request that fails validation gets an error
// reply carrying the catalogue message for its code, and the handler is not called.
TEST(serveVPNService, AdmitsByCallerAndOperation) {
  const CallerIdentity owner{std::string(kOwner), false};
  const CallerIdentity admin{"S-1-5-21-1-2-3-1002", true};
  const CallerIdentity user{"S-1-5-21-1-2-3-1003", false};
  // A copy of the owner's reply, used below as the expected frame for the owner and for the second
  // client.
  auto owner_only = ownerReply();
  auto stripped = ownerReply();
  stripped.account.clear();
  stripped.view.reset();
  // Expected reply to an owner's connect that fails validation: error state with the catalogue's
  // Auth message as its text.
  const ServiceReply auth_error = replyOf("error", std::string(message(Error(Code::Auth))));

  struct Case {
    std::string name;
    Result<CallerIdentity> caller;
    ServiceRequest request;
    std::optional<ServiceReply> reply;  // nullopt: disconnected without a reply
    bool handled;
  };
  const std::vector<Case> cases = {
      {"owner status", owner, request("status"), owner_only, true},
      {"owner connect", owner, request("connect", "alice", "pw"), owner_only, true},
      {"admin status", admin, request("status"), stripped, true},
      {"admin disconnect", admin, request("disconnect"), stripped, true},
      {"admin connect", admin, request("connect", "alice", "pw"), std::nullopt, false},
      {"admin unknown", admin, request("restart"), std::nullopt, false},
      {"user status", user, request("status"), std::nullopt, false},
      {"unidentified", std::unexpected(Error(Code::Denied)), request("status"), std::nullopt,
       false},
      {"owner malformed connect", owner, request("connect", " alice", "pw"), auth_error, false},
      {"admin status with account", admin, request("status", "alice"),
       replyOf("error", std::string(message(Error(Code::Denied)))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControlTransport transport;
    // Scripts the first client's input and the identity the transport reports for it; the second
    // client shows the loop goes on after every outcome.
    auto script = transport.addClient(controlFrame(json::encodeJSON(c.request)), c.caller);
    // A second, well-behaved client proves serving goes on.
    auto next = transport.addClient(controlFrame(json::encodeJSON(request("status"))), owner);
    auto served = serve(transport);
    ASSERT_FALSE(served.result);
    // Serving ends only because the fake has no more clients to accept.
    EXPECT_EQ(served.result.error().detail(), "no more clients");
    EXPECT_EQ(transport.listened_owner, kOwner);

    if (c.reply) {
      EXPECT_EQ(script->output, controlFrame(json::encodeJSON(*c.reply)));
      // After the reply the service waits for the client to close.
      EXPECT_EQ(script->reads, 3u);
    } else {
      EXPECT_EQ(script->output, "");
    }
    // The second client is always handled, so the count is 2 when the first client was handled and
    // 1 otherwise.
    ASSERT_EQ(served.handled.size(), c.handled ? 2u : 1u);
    if (c.handled) {
      EXPECT_EQ(served.handled[0], c.request);
    }
    // The second client, the owner asking for status, always receives the full reply.
    EXPECT_EQ(next->output, controlFrame(json::encodeJSON(owner_only)));
  }
}

// Empty bodies, an oversize length, a non-object, trailing bytes, a duplicate key, an unknown key,
// a cut-off length and no input at all each end the exchange with no reply and without reaching
// the handler.
TEST(serveVPNService, MalformedOrSilentClientsGetNoReply) {
  const CallerIdentity owner{std::string(kOwner), false};
  for (std::string input :
       {controlFrame(""), std::string("\x00\x00\x20\x01", 4), controlFrame("[]"),
        controlFrame(R"({"version":1,"operation":"status"}x)"),
        controlFrame(R"({"version":1,"operation":"status","operation":"status"})"),
        controlFrame(R"({"version":1,"operation":"status","mode":"x"})"), std::string("\0\0", 2),
        std::string()}) {
    SCOPED_TRACE(input);
    FakeControlTransport transport;
    auto script = transport.addClient(input, owner);
    script->hang_at_end = true;  // a client that stops sending is dropped at the window's end
    auto served = serve(transport);
    EXPECT_EQ(script->output, "");
    EXPECT_TRUE(served.handled.empty());
  }
}

// The owner must be a canonical user identifier. Rejected forms include another authority path, a
// leading zero, a lowercase prefix, a trailing dash, a sub-authority above 32 bits, a trailing
// space and another revision. Each is refused with Config before listening starts, so the listener
// is never given an owner.
TEST(serveVPNService, RefusesAnOwnerThatIsNotAUserSID) {
  for (std::string_view owner :
       {"S-1-5-18", "", "S-1-5-021-1-2-3-1001", "s-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-",
        "S-1-5-21-1-2-3-4294967296", "S-1-5-21 ", "S-2-5-21-1"}) {
    SCOPED_TRACE(owner);
    FakeControlTransport transport;
    auto served = serve(transport, ownerReply(), owner);
    ASSERT_FALSE(served.result);
    EXPECT_EQ(served.result.error().code(), Code::Config);
    EXPECT_EQ(transport.listened_owner, "");
  }
  // S-1-5-32-544 is canonical yet does not start with S-1-5-21, so canonical form alone does not
  // make an owner acceptable.
  EXPECT_TRUE(isCanonicalSID("S-1-5-21-1-2-3-1001"));
  EXPECT_TRUE(isCanonicalSID("S-1-5-32-544"));

  FakeControlTransport taken;
  // A failing listen returns the system code it carried.
  taken.listen_failure = Error::fromErrno("bind", 98);
  auto served = serve(taken);
  ASSERT_FALSE(served.result);
  EXPECT_EQ(served.result.error().sysCode(), 98);
}

TEST(serveVPNService, EndsWithItsContext) {
  FakeControlTransport transport;
  const Context ctx = Context::withCancel(Context::background());
  // Cancelled before the call and passed no options, so the loop must return at once with the
  // context's cancellation error.
  ctx.cancel();
  auto result = serveVPNService(
      ctx, kOwner, [](const Context&, const ServiceRequest&) { return replyOf("idle"); },
      transport);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), contextCanceled().detail());
}

}  // namespace
}  // namespace veraro
