/*
 * Tests serveInstalledVPN against fakes. The fixture builds an installation directory, a signed
 * configuration and an optional network journal. It then hands serveInstalledVPN a
 * ServiceHostPlatform whose callbacks record the checked directory, count adapter opens and
 * closes, and use a fake network, control transport and clock. Each test calls serve, then
 * inspects the start-up diagnostic file, the replies a scripted client received, the fake
 * network's calls, and whether the state lock and the adapter were released. A failure at each
 * start-up stage must write a record naming its stage and category and must leave a pending
 * journal unchanged. An untrusted directory writes nothing, and a stop ends without a diagnostic
 * only when the failure is the stop's own cancellation.
 */
#include "service/host/service_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_control_transport.hpp"
#include "fakes/fake_network_platform.hpp"
#include "product/messages.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "unit/access/access_fixture.hpp"
#include "unit/service/host/host_fixture.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::FakeControlTransport;
using testing::FakeNetworkPlatform;
using testing::TempDir;

constexpr std::string_view kOwner = "S-1-5-21-1-2-3-1000";

// The Wintun adapter's stand-in: counts opens and closes.
struct AdapterLog {
  // Atomic, so the counts can be read safely while serve runs on another thread, as in the stop
  // test.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  // When set, open_adapter returns this error instead of opening an adapter.
  std::optional<Error> failure;
};

class CountingAdapter final : public ServiceAdapter {
 public:
  explicit CountingAdapter(AdapterLog& log) : log_(log) {}
  // Opening a packet device always fails with a Driver error, so no test gets a working device
  // from this adapter.
  Result<std::unique_ptr<ServicePacketDevice>> openDevice() override {
    return fail(Code::Driver, "no devices here");
  }
  Status close() override {
    // Each close is counted so that expectAllClosed can match closes against opens.
    ++log_.closed;
    return {};
  }

 private:
  AdapterLog& log_;
};

// The reply frames a scripted client received, decoded.
ServiceReply replyOf(const testing::FakeControlScript& script) {
  ServiceReply reply;
  // The JSON starts after a four-byte prefix, so the output must be longer than that prefix.
  EXPECT_GT(script.output.size(), 4U);
  EXPECT_TRUE(json::decodeJSON(std::string_view(script.output).substr(4), 8192, reply));
  return reply;
}

// Public: the case table's actions reach into it.
class ServeInstalledVPN : public ::testing::Test {
 public:
  // Every test starts with an existing state directory and a valid signed configuration naming
  // "wintun". Each case then breaks one piece.
  ServeInstalledVPN() {
    std::filesystem::create_directory(state_);
    writeConfig("wintun");
  }

  void writeConfig(std::string_view backend) {
    test::writeServiceConfig(install_.path(), signer_.key, signer_.kKeyId, signer_.profile(),
                             backend);
  }
  void writeJournal(std::string_view backend) {
    // Only the backend field of the builder's journal is changed before the journal is written as
    // network.json.
    NetworkJournal journal = testing::journalWith(2, 2, false);
    journal.plan.interface_info.backend = std::string(backend);
    testing::writeFile(state_ / "network.json", testing::journalText(journal));
  }

  ServiceHostPlatform platform() {
    ServiceHostPlatform platform;
    // Records the directory that was checked and answers with trust_, which is success unless a
    // test stores a failure.
    platform.check_directory = [this](const std::filesystem::path& dir) -> Status {
      checked_ = dir;
      return trust_;
    };
    // trust_ and network_ are read at call time through this, so replacing network_ between cases
    // changes what later calls use.
    platform.open_network = [this](const std::filesystem::path& state) {
      return newDurableNetwork(state, network_);
    };
    // The hook runs first, so a test can cancel the context just as the adapter opens. The
    // callback then either fails with adapter_.failure or counts an open and returns an adapter
    // that shares the log.
    platform.open_adapter = [this]() -> Result<std::unique_ptr<ServiceAdapter>> {
      if (on_adapter_open_) {
        on_adapter_open_();
      }
      if (adapter_.failure) {
        return fail(*adapter_.failure);
      }
      ++adapter_.opened;
      return std::make_unique<CountingAdapter>(adapter_);
    };
    // The self device opens as a null pointer.
    platform.open_self_device = [] {
      return Result<std::unique_ptr<ServicePacketDevice>>(nullptr);
    };
    // Every environment lookup finds nothing.
    platform.environment = [](std::string_view) { return std::nullopt; };
    platform.transport = transport_;
    // Tests with an unsigned configuration set trust_override_; otherwise the signer's trust
    // verifies the signed configuration.
    platform.gateway.trust = trust_override_.value_or(signer_.trust());
    platform.clock = clock_;
    return platform;
  }

  Status serve(const Context& ctx = Context::background()) {
    // The installation passed in is the configuration path, the state directory and the fixed
    // owner string.
    return serveInstalledVPN(ctx, {install_ / "client.json", state_, std::string(kOwner)},
                             platform());
  }

  // The diagnostic's text; empty when there is none.
  [[nodiscard]] std::string diagnostic() const {
    // The file is read only when it exists, so a missing diagnostic compares equal to an empty
    // string.
    return std::filesystem::exists(install_ / "startup-diagnostic.json")
               ? install_.read("startup-diagnostic.json")
               : std::string();
  }
  static std::string record(std::string_view stage, std::string_view category,
                            std::string_view extra = "") {
    // Builds the exact text expected in the diagnostic file. extra is spliced in before the
    // closing brace, so it must start with a comma, as the error-code fields do.
    return R"({"utc":"2026-06-01T00:00:00Z","version":"0.4.7","stage":")" + std::string(stage) +
           R"(","category":")" + std::string(category) + "\"" + std::string(extra) + "}";
  }

  // Everything the start-up opened is closed again: the state directory's
  // lock is free and the adapter is closed as often as it was opened.
  void expectAllClosed() {
    // Taking the lock succeeds only if start-up released it, so a leaked lock fails here.
    EXPECT_TRUE(lockUpdateDirectory(state_)) << "the state directory is still locked";
    EXPECT_EQ(adapter_.closed.load(), adapter_.opened.load());
  }

  test::AccessSigner signer_ = test::AccessSigner::create();
  TempDir install_{"veraro-install"};
  std::filesystem::path state_ = install_ / "state";
  std::shared_ptr<FakeNetworkPlatform> network_ = std::make_shared<FakeNetworkPlatform>();
  std::shared_ptr<FakeControlTransport> transport_ = std::make_shared<FakeControlTransport>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  AdapterLog adapter_;
  std::function<void()> on_adapter_open_;
  Status trust_;
  std::optional<AccessTrust> trust_override_;
  std::filesystem::path checked_;
};

TEST_F(ServeInstalledVPN, AStartUpFailureNamesItsStageAndCategory) {
  struct Case {
    std::string name;
    std::function<void(ServeInstalledVPN&)> prepare;
    std::string diagnostic;
    bool adapter_opened;
  };
  // Keeps the lock taken in the first case alive until that case's checks are done.
  std::optional<UpdateLock> held;
#ifdef _WIN32
  constexpr std::string_view kMissingFileCode = R"(,"win32_code":2)";
#else
  // Off Windows the missing configuration adds no code field to the record.
  constexpr std::string_view kMissingFileCode;
#endif
  const std::vector<Case> cases = {
      {"state directory locked by another process",
       [&](ServeInstalledVPN& t) { held.emplace(*lockUpdateDirectory(t.state_)); },
       record("network-state", "network_recovery"), false},
      {"damaged journal",
       [](ServeInstalledVPN& t) {
         // A truncated JSON object that cannot be parsed as a journal.
         testing::writeFile(t.state_ / "network.json", "{\"version\":1");
       },
       record("network-state", "network_recovery"), false},
      // Windows names the missing file with its error code (2), which the
      // record carries.
      {"configuration missing",
       [](ServeInstalledVPN& t) { std::filesystem::remove(t.install_ / "client.json"); },
       record("configuration", "configuration", kMissingFileCode), false},
      // The configuration's own check refuses it while loading.
      {"backend in the wrong case", [](ServeInstalledVPN& t) { t.writeConfig("Wintun"); },
       record("configuration", "configuration"), false},
      {"a pending journal of another backend", [](ServeInstalledVPN& t) { t.writeJournal("self"); },
       record("driver-backend", "network_recovery"), false},
      {"a journal without a backend is one of self",
       [](ServeInstalledVPN& t) { t.writeJournal(""); },
       record("driver-backend", "network_recovery"), false},
      {"adapter refused",
       [](ServeInstalledVPN& t) { t.adapter_.failure = Error(Code::Driver, "no adapter"); },
       record("wintun-adapter", "driver"), false},
      {"recovery cannot protect",
       [](ServeInstalledVPN& t) {
         // The journal is valid and names the same backend, so the adapter opens and it is the
         // fake network's protect step that fails.
         t.writeJournal("wintun");
         t.network_->failNext(testing::NetworkCall::Protect, Error::plain("filters"));
       },
       record("network-recovery", "network_recovery"), true},
      {"control channel cannot listen",
       [](ServeInstalledVPN& t) {
         // The Windows error code from the failed listen is carried into the record.
         t.transport_->listen_failure = Error::fromWindows("CreateNamedPipeW", 231);
       },
       record("control-channel", "startup_failed", R"(,"win32_code":231)"), true},
  };
  // Each pass resets the shared fixture state: it removes the diagnostic and journal, rewrites the
  // configuration, zeroes the adapter counts and creates fresh fakes, so one case's setup does not
  // leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeInstalledVPN& t = *this;
    std::filesystem::remove(install_ / "startup-diagnostic.json");
    std::filesystem::remove(state_ / "network.json");
    writeConfig("wintun");
    adapter_.failure.reset();
    adapter_.opened = 0;
    adapter_.closed = 0;
    network_ = std::make_shared<FakeNetworkPlatform>();
    transport_ = std::make_shared<FakeControlTransport>();
    c.prepare(t);
    // Any journal the case wrote is read first, so the check below can show that start-up never
    // rewrote it.
    const std::string journal_before = std::filesystem::exists(state_ / "network.json")
                                           ? testing::readFile(state_ / "network.json")
                                           : "";
    EXPECT_FALSE(serve());
    EXPECT_EQ(diagnostic(), c.diagnostic);
    // Only the recovery and control-channel failures come after the adapter opens.
    EXPECT_EQ(adapter_.opened.load() == 1, c.adapter_opened);
    // Drops the first case's lock before checking that start-up left the lock free.
    held.reset();
    expectAllClosed();
    if (!journal_before.empty()) {
      EXPECT_EQ(testing::readFile(state_ / "network.json"), journal_before) << "journal touched";
    }
  }
}

TEST_F(ServeInstalledVPN, AnUntrustedInstallationDirectoryWritesNothing) {
  // The directory check fails first, so nothing after it may run.
  trust_ = fail(Code::Denied, "writable by others");
  const Status result = serve();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), Code::Denied);
  EXPECT_EQ(checked_, install_.path());
  // Counting the entries shows that no file was added to the installation directory.
  EXPECT_EQ(install_.names().size(), 4U) << "access.json, ca.pem, client.json, state only";
  EXPECT_EQ(diagnostic(), "");
  // The network was never touched.
  EXPECT_TRUE(network_->calls().empty());
}

TEST_F(ServeInstalledVPN, APendingJournalIsRecoveredAndRetainedUntilADisconnect) {
  writeJournal("wintun");
  // The status request is answered while the recovered journal is still being held.
  auto status =
      transport_->addClient(testing::controlFrame(R"({"version":1,"operation":"status"})"),
                            CallerIdentity{std::string(kOwner), false});
  const Status result = serve();
  // The scripted clients ran out: the control channel failed.
  ASSERT_FALSE(result);
  EXPECT_EQ(diagnostic(), record("control-channel", "startup_failed"));

  const ServiceReply reply = replyOf(*status);
  // A held journal makes the status report blocked with the network-recovery message, no attempts,
  // protection on and no view.
  EXPECT_EQ(reply.state, "blocked");
  EXPECT_EQ(reply.error, message(Error(Code::NetworkRecovery)));
  EXPECT_EQ(reply.attempts, 0U);
  EXPECT_TRUE(reply.is_protected);
  EXPECT_FALSE(reply.view);
  // Protection back up and the changes undone; the journal stays.
  EXPECT_EQ(network_->calls().front(), "protect blocked");
  EXPECT_TRUE(std::filesystem::exists(state_ / "network.json"));
  expectAllClosed();
}

TEST_F(ServeInstalledVPN, TheSelfBackendOpensNoAdapter) {
  // Only a configuration without an access profile may name "self".
  trust_override_ = test::unsignedTrust();
  // The unsigned configuration needs the unsigned trust set just above.
  test::writeUnsignedServiceConfig(install_.path(), signer_.ca.pem, "self");
  // An empty backend in a journal counts as self, which matches the configured backend, so
  // start-up gets past the backend check.
  writeJournal("");
  auto status =
      transport_->addClient(testing::controlFrame(R"({"version":1,"operation":"status"})"),
                            CallerIdentity{std::string(kOwner), false});
  EXPECT_FALSE(serve());
  EXPECT_EQ(replyOf(*status).state, "blocked");
  EXPECT_EQ(adapter_.opened.load(), 0);
  EXPECT_EQ(diagnostic(), record("control-channel", "startup_failed"));
}

TEST_F(ServeInstalledVPN, AStopEndsServingWithoutADiagnostic) {
  // With wait_when_empty the transport waits for more clients instead of failing, so only the stop
  // ends serve.
  transport_->wait_when_empty = true;
  auto status =
      transport_->addClient(testing::controlFrame(R"({"version":1,"operation":"status"})"),
                            CallerIdentity{"S-1-5-18", true});
  const Context ctx = Context::withCancel(Context::background());
  std::optional<Status> result;
  std::jthread service([&] { result = serve(ctx); });
  // A second accept means the first client was served and the transport is waiting again, so the
  // cancel arrives while serving.
  ASSERT_TRUE(testing::eventually([&] { return transport_->accepts.load() >= 2; }));
  ctx.cancel();
  service.join();
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result) << "the context's end comes back";
  EXPECT_EQ(diagnostic(), "");
  // With no pending journal the status answer is idle.
  EXPECT_EQ(replyOf(*status).state, "idle");
  EXPECT_EQ(adapter_.opened.load(), 1);
  expectAllClosed();
}

// A stop that comes while a start-up step fails: only a failure that is the
// stop's cancellation passes for a clean stop.
TEST_F(ServeInstalledVPN, AStartUpFailureThatMeetsAStopStillLeavesItsDiagnostic) {
  struct Case {
    std::string name;
    std::function<Error(const Context&)> failure;
    std::string diagnostic;
  };
  const std::vector<Case> cases = {
      {"the adapter is refused as the stop comes",
       [](const Context&) { return Error(Code::Driver, "no adapter"); },
       record("wintun-adapter", "driver")},
      {"the adapter's opening was cut short by the stop",
       [](const Context& ctx) { return Error(Code::Driver, "open").wrap(*ctx.err()); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(install_ / "startup-diagnostic.json");
    const Context ctx = Context::withCancel(Context::background());
    // The hook cancels before setting the failure, so each failure meets a stop. Only the second
    // case wraps the context's error and so passes for the stop.
    on_adapter_open_ = [&] {
      ctx.cancel();
      adapter_.failure = c.failure(ctx);
    };
    EXPECT_FALSE(serve(ctx));
    // The plain Driver failure keeps its diagnostic; the wrapped one leaves none.
    EXPECT_EQ(diagnostic(), c.diagnostic);
    expectAllClosed();
  }
}

}  // namespace
}  // namespace veraro
