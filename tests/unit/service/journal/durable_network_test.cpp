/*
 * Tests DurableNetwork, a transaction over a machine's network settings that saves a journal
 * (network.json) around each change, so that undoing can resume after a failure or a crash. The
 * fixture opens it on a temporary directory against a FakeNetworkPlatform, which records each call
 * as a string and renders the machine state as text to compare with a snapshot. The normal order
 * is begin, configure, then block and restore, then release; recover, on a later open, resumes a
 * journal that was left behind, and close drops the object's hold. Further tests cover
 * out-of-order refusals, a save hook that fails and poisons the transaction, and a crash forced at
 * every journal write and every machine change.
 */
#include "service/journal/durable_network.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_network_platform.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::FakeNetworkPlatform;
using testing::NetworkCall;
using testing::TempDir;

// Keys under which the fake stores the interface and DNS objects, seeded in machineBeforeConnect
// so configure has values to change and undo has values to put back.
const std::string kInterface = R"({"Kind":"interface","Index":7})";
const std::string kDNS = R"({"Kind":"dns","Index":7})";

// Five changes: the MTU, one address, two routes, the DNS servers.
IPPlan connectPlan() {
  IPPlan plan = testing::journalPlan();
  plan.addresses = {net::IPAddress::parse("10.8.0.2").value()};
  plan.routes = {net::IPPrefix::parse("0.0.0.0/0").value(),
                 net::IPPrefix::parse("10.9.0.0/16").value()};
  plan.dns = {net::IPAddress::parse("10.8.0.53").value()};
  return plan;
}

// The next attempt's plan: same adapter and gateway, other settings.
IPPlan reconnectPlan() {
  IPPlan plan = connectPlan();
  plan.dns = {net::IPAddress::parse("10.9.0.53").value()};
  // Only DNS and MTU change; the refusal table shows that a different interface or gateway makes
  // configure refuse.
  plan.mtu = 1380;
  return plan;
}

std::shared_ptr<FakeNetworkPlatform> machineBeforeConnect() {
  auto machine = std::make_shared<FakeNetworkPlatform>();
  machine->setObject(kInterface, json::Value{{"MTU", 1500}});
  machine->setObject(kDNS, json::Value{{"Servers", {"192.168.1.1"}}});
  // The physical adapter's default route: nothing of the transaction's.
  machine->setObject(R"({"Kind":"route","Index":3,"Prefix":"0.0.0.0/0"})",
                     json::Value{{"Metric", 25}});
  return machine;
}

// The machine in the blocked form with every object as it was.
std::string blocked(const std::string& snapshot) {
  // Swaps the rendered first line "filters: none\n" for the blocked filter line; the substr skips
  // the 14 characters of that line, so it assumes render always starts with it.
  return "filters: blocked peer=203.0.113.10:443\n" +
         snapshot.substr(std::string("filters: none\n").size());
}

class DurableNetworkTest : public ::testing::Test {
 protected:
  // On failure this records the error text as a test failure and returns null instead of a
  // network.
  std::unique_ptr<DurableNetwork> open() {
    auto network = newDurableNetwork(dir.path(), machine);
    EXPECT_TRUE(network) << network.error().text();
    return network ? std::move(*network) : nullptr;
  }

  [[nodiscard]] bool hasJournal() const {
    return std::filesystem::exists(dir / std::string(kNetworkJournalName));
  }
  [[nodiscard]] NetworkJournal journalOnDisk() const {
    // Decodes the file as it is now, so each call sees the most recent save.
    return decodeNetworkJournal(dir.read(std::string(kNetworkJournalName))).value();
  }

  TempDir dir;
  std::shared_ptr<FakeNetworkPlatform> machine = machineBeforeConnect();
  // machine is declared before snapshot, so the snapshot renders the seeded machine; swapping the
  // two members would render through an empty pointer.
  const std::string snapshot = machine->render();
  Context ctx = Context::background();
};

// Every refusal and failure the transaction reports carries Code::NetworkRecovery; the ASSERT here
// only leaves this helper.
void expectRecovery(const Status& status) {
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code(), Code::NetworkRecovery) << status.error().text();
}

// --- the normal cycle and the failures along it ----------------------------

TEST_F(DurableNetworkTest, ConnectsAndUndoesInReverseOrderFromTheJournal) {
  auto network = open();
  const auto begun = network->begin(ctx, connectPlan());
  ASSERT_TRUE(begun.status) << begun.status.error().text();
  // The transaction handed back is the network object itself.
  ASSERT_EQ(begun.transaction, network.get());
  EXPECT_TRUE(network->protectionConfirmed());
  const NetworkJournal empty = journalOnDisk();
  // begin saves a journal with no changes yet, marked restored, before anything is applied.
  EXPECT_TRUE(empty.restored);
  EXPECT_TRUE(empty.changes.empty());

  ASSERT_TRUE(network->configure(ctx, connectPlan()));
  const NetworkJournal configured = journalOnDisk();
  ASSERT_EQ(configured.changes.size(), 5U);
  // configure leaves all five changes pending and the journal no longer restored, then switches
  // protection to the tunnel form as its last call.
  EXPECT_EQ(configured.pending, 5);
  EXPECT_FALSE(configured.restored);
  EXPECT_EQ(machine->calls().back(), "protect tunnel");
  EXPECT_NE(machine->render(), snapshot);

  machine->clearCalls();
  ASSERT_TRUE(network->block(ctx));
  ASSERT_TRUE(network->restore(ctx));
  // block and restore each call "protect blocked" once; restore then undoes the changes from
  // newest to oldest, so the expected list is built from the end of the journal.
  std::vector<std::string> expected = {"protect blocked", "protect blocked"};
  for (std::size_t i = configured.changes.size(); i > 0; --i) {
    expected.push_back("undo " + configured.changes[i - 1].key);
  }
  EXPECT_EQ(machine->calls(), expected);
  // Restore keeps the machine in blocked form: every setting is back, but the filter line is still
  // the blocked one.
  EXPECT_EQ(machine->render(), blocked(snapshot));
  EXPECT_TRUE(journalOnDisk().restored);

  ASSERT_TRUE(network->release(ctx));
  // Only release drops protection and brings the machine back to the exact snapshot.
  EXPECT_FALSE(network->protectionConfirmed());
  EXPECT_EQ(machine->render(), snapshot);
  // Nothing left behind but the lock file: no journal, no temporary name.
  EXPECT_EQ(dir.names(), std::vector<std::filesystem::path>{"update.lock"});
}

TEST_F(DurableNetworkTest, AFailedChangeStaysPendingAndRecoveryUndoesItNewestFirst) {
  auto network = open();
  ASSERT_TRUE(network->begin(ctx, connectPlan()).status);
  int applied = 0;
  // The hook runs after each platform change; on the second apply it arms a failure for the next
  // apply, so the third apply fails.
  machine->afterChange([&] {
    if (machine->calls().back().starts_with("apply") && ++applied == 2) {
      machine->failNext(NetworkCall::Apply, Error::plain("adapter gone"));
    }
  });
  expectRecovery(network->configure(ctx, connectPlan()));
  // Pending is 3: the two applied changes plus the failed one, whose journal entry was saved
  // before it was tried and which may have partly taken effect.
  EXPECT_EQ(journalOnDisk().pending, 3);
  // The tunnel form never came; the blocked form is still up.
  EXPECT_TRUE(machine->render().starts_with("filters: blocked"));
  machine->afterChange(nullptr);
  // Closing without a restore leaves the journal on disk, as a stopped process would.
  ASSERT_TRUE(network->close());

  // The next start.
  network = open();
  machine->clearCalls();
  const auto recovered = network->recover(ctx);
  ASSERT_TRUE(recovered.status) << recovered.status.error().text();
  EXPECT_EQ(recovered.transaction, network.get());
  const auto& changes = journalOnDisk().changes;
  // On the next open, recover protects in blocked form, then undoes only the three pending
  // entries, from index 2 down to 0.
  EXPECT_EQ(machine->calls(), (std::vector<std::string>{
                                  "protect blocked", "protect blocked", "undo " + changes[2].key,
                                  "undo " + changes[1].key, "undo " + changes[0].key}));
  EXPECT_EQ(machine->render(), blocked(snapshot));
  ASSERT_TRUE(network->release(ctx));
  EXPECT_EQ(machine->render(), snapshot);
}

TEST_F(DurableNetworkTest, AFailedUndoStopsTheRestoreAndTheNextOneStartsThere) {
  auto network = open();
  ASSERT_TRUE(network->begin(ctx, connectPlan()).status);
  ASSERT_TRUE(network->configure(ctx, connectPlan()));
  const auto changes = journalOnDisk().changes;
  // The first undo, of the newest change at index 4, fails, so restore stops before any change is
  // undone and pending stays 5.
  machine->failNext(NetworkCall::Undo, Error::plain("busy"));
  machine->clearCalls();
  expectRecovery(network->restore(ctx));
  EXPECT_EQ(journalOnDisk().pending, 5);
  expectRecovery(network->release(ctx));  // pending > 0

  machine->clearCalls();
  ASSERT_TRUE(network->restore(ctx));
  // With no block before it, calls()[0] is restore's own "protect blocked", so calls()[1] is the
  // first undo; it starts again at index 4, where the failed restore stopped.
  EXPECT_EQ(machine->calls()[1], "undo " + changes[4].key);
  ASSERT_TRUE(network->release(ctx));
  EXPECT_EQ(machine->render(), snapshot);
}

TEST_F(DurableNetworkTest, AFailedProtectionStillHandsBackTheTransaction) {
  auto network = open();
  machine->failNext(NetworkCall::Protect, Error::plain("engine"));
  const auto begun = network->begin(ctx, connectPlan());
  // The journal was saved before protection failed, so begin still returns the transaction, which
  // lets the caller restore and release.
  expectRecovery(begun.status);
  ASSERT_EQ(begun.transaction, network.get());
  EXPECT_FALSE(network->protectionConfirmed());
  EXPECT_TRUE(hasJournal());

  ASSERT_TRUE(begun.transaction->restore(ctx));
  // A successful restore protects again, so protection becomes confirmed.
  EXPECT_TRUE(network->protectionConfirmed());
  ASSERT_TRUE(begun.transaction->release(ctx));
  EXPECT_EQ(machine->render(), snapshot);
}

TEST_F(DurableNetworkTest, AFailedReleaseKeepsTheJournalAndCanBeRepeated) {
  auto network = open();
  ASSERT_TRUE(network->begin(ctx, connectPlan()).status);
  machine->failNext(NetworkCall::Release, Error::plain("engine"));
  // A failed release keeps the journal and leaves the machine blocked; block, restore and release
  // can then be run again.
  expectRecovery(network->release(ctx));
  EXPECT_TRUE(hasJournal());
  EXPECT_EQ(machine->render(), blocked(snapshot));

  ASSERT_TRUE(network->block(ctx));
  ASSERT_TRUE(network->restore(ctx));
  ASSERT_TRUE(network->release(ctx));
  EXPECT_FALSE(hasJournal());
  EXPECT_EQ(machine->render(), snapshot);
}

TEST_F(DurableNetworkTest, AnEndedContextStopsConfigureWithItsOwnError) {
  auto network = open();
  ASSERT_TRUE(network->begin(ctx, connectPlan()).status);
  const Context attempt = Context::withCancel(ctx);
  machine->afterChange([&] {
    if (machine->calls().back().starts_with("apply")) {
      // Cancels after the first apply, so configure stops before the second change.
      attempt.cancel();
    }
  });
  const auto configured = network->configure(attempt, connectPlan());
  ASSERT_FALSE(configured);
  // Configure returns the context's own cancellation error, not a NetworkRecovery error.
  EXPECT_EQ(configured.error().text(), contextCanceled().text());
  // Only the one applied change is pending, and a restore with the uncancelled context undoes it.
  EXPECT_EQ(journalOnDisk().pending, 1);
  machine->afterChange(nullptr);
  ASSERT_TRUE(network->restore(ctx));
  ASSERT_TRUE(network->release(ctx));
  EXPECT_EQ(machine->render(), snapshot);
}

// --- refusals ----------------------------------------------------------------

using Step = std::function<Status(DurableNetwork&, const Context&)>;

Status beginStep(DurableNetwork& network, const Context& ctx) {
  return network.begin(ctx, connectPlan()).status;
}
Status configureStep(DurableNetwork& network, const Context& ctx) {
  return network.configure(ctx, connectPlan());
}
Status blockStep(DurableNetwork& network, const Context& ctx) {
  return network.block(ctx);
}
Status restoreStep(DurableNetwork& network, const Context& ctx) {
  return network.restore(ctx);
}
Status releaseStep(DurableNetwork& network, const Context& ctx) {
  return network.release(ctx);
}
Status closeStep(DurableNetwork& network, const Context& /*ctx*/) {
  return network.close();
}
// A recover that hands back a transaction counts as one that was not refused.
Status recoverStep(DurableNetwork& network, const Context& ctx) {
  const auto recovered = network.recover(ctx);
  if (recovered.status && recovered.transaction == nullptr) {
    return fail(Error(Code::None, "no transaction"));
  }
  return recovered.status;
}

// Builds a configure step whose plan differs from connectPlan by the edit that change makes.
Step configureWith(const std::function<void(IPPlan&)>& change) {
  return [change](DurableNetwork& network, const Context& ctx) {
    IPPlan plan = connectPlan();
    change(plan);
    return network.configure(ctx, plan);
  };
}

struct RefusalCase {
  std::string name;
  std::vector<Step> before;
  Step refused;
};

TEST_F(DurableNetworkTest, RefusesStepsOutOfOrderAndChangesNothing) {
  const std::vector<Step> begun = {beginStep};
  const std::vector<Step> configured = {beginStep, configureStep};
  const std::vector<Step> closed = {beginStep, closeStep};
  // Arms an undo failure so that restore stops with changes still pending; it returns success so
  // the setup steps can go on.
  const Step failedUndo = [this](DurableNetwork& network, const Context& step_ctx) -> Status {
    machine->failNext(NetworkCall::Undo, Error::plain("busy"));
    EXPECT_FALSE(network.restore(step_ctx));
    return {};
  };
  const std::vector<RefusalCase> cases = {
      {"begin with a journal pending", begun, beginStep},
      {"configure without a transaction", {}, configureStep},
      {"configure while changes are in effect", configured, configureStep},
      {"configure for another interface index", begun,
       configureWith([](IPPlan& p) { p.interface_info.interface_index = 8; })},
      {"configure for another LUID", begun,
       configureWith([](IPPlan& p) { p.interface_info.interface_luid += 1; })},
      {"configure for another backend", begun,
       configureWith([](IPPlan& p) { p.interface_info.backend = "self"; })},
      {"configure for another device MTU", begun,
       configureWith([](IPPlan& p) { p.interface_info.mtu = 1400; })},
      {"configure for another gateway address", begun,
       configureWith([](IPPlan& p) { p.peer = net::IPAddress::parse("203.0.113.11").value(); })},
      {"configure for another gateway port", begun,
       configureWith([](IPPlan& p) { p.peer_port = 8443; })},
      {"release while changes are in effect", configured, releaseStep},
      {"release with a change still pending", {beginStep, configureStep, failedUndo}, releaseStep},
      {"block without a transaction", {}, blockStep},
      {"restore without a transaction", {}, restoreStep},
      {"release without a transaction", {}, releaseStep},
      {"begin after close", {closeStep}, beginStep},
      {"configure after close", closed, configureStep},
      {"block after close", closed, blockStep},
      {"restore after close", closed, restoreStep},
      {"release after close", closed, releaseStep},
      {"recover after close", closed, recoverStep},
  };
  // Each case gets its own directory and machine; its setup steps must all succeed, and the
  // refused step must give NetworkRecovery and leave both the rendered machine and the journal
  // bytes as they were.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    // The fixture's machine is replaced so that failedUndo, which captures this, arms its failure
    // on this case's machine.
    machine = machineBeforeConnect();
    auto network = newDurableNetwork(case_dir.path(), machine).value();
    for (const Step& step : c.before) {
      ASSERT_TRUE(step(*network, ctx));
    }
    const std::string machine_before = machine->render();
    const bool had_journal = std::filesystem::exists(case_dir / "network.json");
    const std::string journal_before = had_journal ? case_dir.read("network.json") : "";
    expectRecovery(c.refused(*network, ctx));
    EXPECT_EQ(machine->render(), machine_before);
    EXPECT_EQ(std::filesystem::exists(case_dir / "network.json"), had_journal);
    if (had_journal) {
      EXPECT_EQ(case_dir.read("network.json"), journal_before);
    }
  }
}

TEST_F(DurableNetworkTest, RecoverWithoutAJournalHasNothingToDo) {
  auto network = open();
  const auto recovered = network->recover(ctx);
  EXPECT_TRUE(recovered.status);
  // Without a journal, recover succeeds with no transaction and no platform call, and close
  // succeeds even when called twice.
  EXPECT_EQ(recovered.transaction, nullptr);
  EXPECT_TRUE(machine->calls().empty());
  EXPECT_TRUE(network->close());
  EXPECT_TRUE(network->close());
}

// --- a failed journal write -------------------------------------------------

TEST_F(DurableNetworkTest, AFullDiskPoisonsTheTransactionUntilARestoreRewritesTheJournal) {
  auto network = open();
  bool disk_full = false;
  DurableNetwork* raw = network.get();
  // setSave replaces the journal writer; the hook calls persist unless disk_full is set, and raw
  // keeps a pointer to the object for use inside the hook.
  network->setSave([&](const NetworkJournal& journal) -> Status {
    if (disk_full) {
      return fail(Error::fromErrno("write network.json", ENOSPC));
    }
    return raw->persist(journal);
  });
  ASSERT_TRUE(network->begin(ctx, connectPlan()).status);
  int applied = 0;
  machine->afterChange([&] {
    if (machine->calls().back().starts_with("apply") && ++applied == 2) {
      // The save before the third change fails, so that change is never applied and the journal on
      // disk stays at pending 2.
      disk_full = true;  // the write of pending 3 fails
    }
  });
  expectRecovery(network->configure(ctx, connectPlan()));
  machine->afterChange(nullptr);
  EXPECT_EQ(journalOnDisk().pending, 2);

  // Poisoned: nothing that relies on the file.
  expectRecovery(network->configure(ctx, reconnectPlan()));
  expectRecovery(network->release(ctx));
  expectRecovery(network->begin(ctx, connectPlan()).status);
  const auto refused = network->recover(ctx);
  expectRecovery(refused.status);
  EXPECT_EQ(refused.transaction, nullptr);
  // Blocking stays allowed, and so does a restore, which fails while the
  // disk is full and succeeds once it has room.
  ASSERT_TRUE(network->block(ctx));
  expectRecovery(network->restore(ctx));
  expectRecovery(network->release(ctx));
  disk_full = false;
  // A restore that manages to save rewrites the journal to match the machine, which clears the
  // poisoning, so release can finish.
  ASSERT_TRUE(network->restore(ctx));
  EXPECT_EQ(machine->render(), blocked(snapshot));
  ASSERT_TRUE(network->release(ctx));
  EXPECT_EQ(machine->render(), snapshot);
  EXPECT_FALSE(hasJournal());
}

// A begin whose journal never reached the disk changed nothing: it fails,
// and the next begin may try again. One whose rename did happen but may not
// last left a file that no longer describes the machine: poisoned.
TEST_F(DurableNetworkTest, AFailedFirstJournalSavePoisonsOnlyWhenAFileWasWritten) {
  // The hook refuses every save while disk_full is set; when written is true it calls persist
  // first, so a journal reaches the disk although the save reports a failure.
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "journal on disk" : "nothing on disk");
    TempDir fresh;
    auto machine_here = machineBeforeConnect();
    const std::string untouched = machine_here->render();
    auto network = newDurableNetwork(fresh.path(), machine_here).value();
    DurableNetwork* raw = network.get();
    bool disk_full = true;
    network->setSave([&](const NetworkJournal& journal) -> Status {
      if (disk_full) {
        if (written) {
          (void)raw->persist(journal);
        }
        return fail(Error::fromErrno("write network.json", ENOSPC));
      }
      return raw->persist(journal);
    });
    const auto refused = network->begin(ctx, connectPlan());
    expectRecovery(refused.status);
    EXPECT_EQ(refused.transaction, nullptr);
    // begin makes no machine change before its first save succeeds, so a failed save leaves the
    // machine untouched.
    EXPECT_EQ(machine_here->render(), untouched);
    EXPECT_FALSE(network->protectionConfirmed());

    disk_full = false;
    const auto again = network->begin(ctx, connectPlan());
    if (written) {
      // With a file on disk, the object is poisoned, so even a begin whose save would succeed is
      // refused.
      expectRecovery(again.status);
      EXPECT_EQ(machine_here->render(), untouched);
      continue;
    }
    ASSERT_TRUE(again.status) << again.status.error().text();
    ASSERT_TRUE(network->configure(ctx, connectPlan()));
    ASSERT_TRUE(network->block(ctx));
    ASSERT_TRUE(network->restore(ctx));
    ASSERT_TRUE(network->release(ctx));
    EXPECT_EQ(machine_here->render(), untouched);
    // When nothing was written, the retried begin runs a full cycle, and release removes the
    // journal.
    EXPECT_FALSE(std::filesystem::exists(fresh / "network.json"));
  }
}

TEST_F(DurableNetworkTest, AJournalThatCannotBeReplacedPoisonsAndLeavesNoTemporaryFile) {
  auto network = open();
  // Something that no file can be moved over.
  std::filesystem::create_directory(dir / "network.json");
  // A directory at the journal's name blocks the save, so begin fails before any machine change
  // and returns no transaction.
  const auto begun = network->begin(ctx, connectPlan());
  expectRecovery(begun.status);
  EXPECT_EQ(begun.transaction, nullptr);
  EXPECT_EQ(machine->render(), snapshot);  // nothing changed before the journal
  std::vector<std::filesystem::path> names = dir.names();
  // names is sorted before the comparison, so the listing order of the directory does not matter.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::filesystem::path>{"network.json", "update.lock"}));
}

// --- a crash at every step ---------------------------------------------------

// Thrown where the process would have died; nothing after it runs.
struct Crash {};

// Nowhere runs the session to its end; the other values throw Crash at the k-th save, before or
// after the file is persisted, or after the k-th machine change.
enum class CrashAt { Nowhere, BeforeJournalWrite, AfterJournalWrite, AfterMachineChange };

// connect, one reconnect, disconnect.
void runSession(IPNetwork& network, DurableNetwork& transaction, const Context& ctx) {
  // The same object is passed as network and transaction, so begin goes through the IPNetwork
  // interface and the other steps go through DurableNetwork.
  const auto begun = network.begin(ctx, connectPlan());
  ASSERT_TRUE(begun.status) << begun.status.error().text();
  ASSERT_TRUE(transaction.configure(ctx, connectPlan()));
  ASSERT_TRUE(transaction.block(ctx));
  ASSERT_TRUE(transaction.restore(ctx));
  ASSERT_TRUE(transaction.configure(ctx, reconnectPlan()));
  ASSERT_TRUE(transaction.block(ctx));
  ASSERT_TRUE(transaction.restore(ctx));
  ASSERT_TRUE(transaction.release(ctx));
}

// Kept across the whole run, and returned even after a crash, so the run with no crash gives the
// loop bounds.
struct Counts {
  int journal_writes = 0;
  int machine_changes = 0;
};

// Runs the session and stops it at the `k`-th event of `at`; then the next
// start recovers and a disconnect releases. Returns what the full run
// counted.
Counts crashAndRecover(CrashAt at, int k) {
  TempDir dir;
  auto machine = machineBeforeConnect();
  const std::string snapshot = machine->render();
  const Context ctx = Context::background();
  Counts counts;
  {
    auto network = newDurableNetwork(dir.path(), machine).value();
    DurableNetwork* raw = network.get();
    network->setSave([&](const NetworkJournal& journal) -> Status {
      ++counts.journal_writes;
      if (at == CrashAt::BeforeJournalWrite && counts.journal_writes == k) {
        throw Crash{};
      }
      Status saved = raw->persist(journal);
      if (at == CrashAt::AfterJournalWrite && counts.journal_writes == k) {
        throw Crash{};
      }
      return saved;
    });
    machine->afterChange([&] {
      ++counts.machine_changes;
      if (at == CrashAt::AfterMachineChange && counts.machine_changes == k) {
        throw Crash{};
      }
    });
    try {
      runSession(*network, *network, ctx);
      // Reaching this line with a crash point set means the point was never hit.
      EXPECT_EQ(at, CrashAt::Nowhere) << "no crash at " << k;
    } catch (const Crash&) {
    }
    machine->afterChange(nullptr);
    // The object is dropped without another word, as a dead process's is.
  }

  // Whether a journal survived decides what recover must do: hand back a transaction and leave the
  // machine blocked, or find nothing to do.
  const bool pending = std::filesystem::exists(dir / "network.json");
  auto network = newDurableNetwork(dir.path(), machine);
  EXPECT_TRUE(network) << network.error().text();
  if (!network) {
    return counts;
  }
  const auto recovered = (*network)->recover(ctx);
  EXPECT_TRUE(recovered.status) << recovered.status.error().text();
  if (pending) {
    EXPECT_EQ(recovered.transaction, network->get());
    EXPECT_EQ(machine->render(), blocked(snapshot));
    EXPECT_TRUE((*network)->protectionConfirmed());
    if (recovered.transaction != nullptr) {
      EXPECT_TRUE(recovered.transaction->release(ctx));
    }
  } else {
    EXPECT_EQ(recovered.transaction, nullptr);
  }
  EXPECT_EQ(machine->render(), snapshot);
  // After recovery and release only the lock file is left, whatever the crash point.
  EXPECT_EQ(dir.names(), std::vector<std::filesystem::path>{"update.lock"});
  return counts;
}

TEST(DurableNetworkCrash, EveryCrashLeavesAJournalThatRecoversTheMachine) {
  const Counts full = crashAndRecover(CrashAt::Nowhere, 0);
  // begin 1, configure 1 + 5, restore 5 + 1, configure 1 + 5, restore 5 + 1.
  ASSERT_EQ(full.journal_writes, 25);
  // protect, 5 apply, protect; 2 protect, 5 undo; 5 apply, protect; 2
  // protect, 5 undo, release.
  ASSERT_EQ(full.machine_changes, 28);
  int crash_points = 0;
  // 25 points before saves, 25 after saves and 28 after machine changes: 78 separate runs, each
  // with its own directory and machine.
  for (const auto& [at, events] : {std::pair{CrashAt::BeforeJournalWrite, full.journal_writes},
                                   std::pair{CrashAt::AfterJournalWrite, full.journal_writes},
                                   std::pair{CrashAt::AfterMachineChange, full.machine_changes}}) {
    for (int k = 1; k <= events; ++k) {
      // The trace shows the enumerator as an integer, 1 to 3 in declaration order, followed by k.
      SCOPED_TRACE(::testing::Message() << "crash point " << static_cast<int>(at) << "/" << k);
      crashAndRecover(at, k);
      ++crash_points;
    }
  }
  ::testing::Test::RecordProperty("crash_points", crash_points);
}

}  // namespace
}  // namespace veraro
