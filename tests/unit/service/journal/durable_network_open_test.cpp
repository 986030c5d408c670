/*
 * Checks newDurableNetwork, which opens a state directory, loads any network.json journal in it
 * and holds the directory's lock. A table pairs each prepared directory with the code the open
 * must fail with, or None when it must succeed. Each refused case is checked to make no platform
 * call and, when a bad journal file caused the refusal, to leave the directory openable once that
 * file is gone. A second test covers a null platform and a lock that excludes a second open until
 * close.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_network_platform.hpp"
#include "service/journal/durable_network.hpp"
#include "support/temp_dir.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::journalText;
using testing::journalTextOfSize;
using testing::journalWith;
using testing::TempDir;

struct OpenCase {
  std::string name;
  // Prepares the state directory; returns the directory to open.
  std::function<std::filesystem::path(const TempDir&)> prepare;
  // Code::None marks a directory that must open successfully.
  Code code;  // None: it opens
};

// Writes the journal under its fixed name and returns the directory itself, which is what
// newDurableNetwork takes.
std::filesystem::path withJournal(const TempDir& dir, const std::string& text) {
  dir.write("network.json", text);
  return dir.path();
}

TEST(DurableNetworkOpen, LoadsOnlyAJournalItCanTrust) {
  // The size cases bound the limit exactly: kNetworkJournalLimit bytes load, and
  // kNetworkJournalLimit + 1 is refused with NetworkRecovery.
  const std::vector<OpenCase> cases = {
      {"no journal", [](const TempDir& d) { return d.path(); }, Code::None},
      {"a pending journal",
       [](const TempDir& d) { return withJournal(d, journalText(journalWith(5, 3, false))); },
       Code::None},
      {"a journal of exactly 1 MiB",
       [](const TempDir& d) { return withJournal(d, journalTextOfSize(kNetworkJournalLimit)); },
       Code::None},
      {"one byte more",
       [](const TempDir& d) { return withJournal(d, journalTextOfSize(kNetworkJournalLimit + 1)); },
       Code::NetworkRecovery},
      {"a truncated journal",
       [](const TempDir& d) {
         // The first 100 bytes of a valid journal can no longer be decoded as a whole journal.
         return withJournal(d, journalText(journalWith(5, 3, false)).substr(0, 100));
       },
       Code::NetworkRecovery},
      {"an empty journal", [](const TempDir& d) { return withJournal(d, ""); },
       Code::NetworkRecovery},
      {"pending above the changes",
       [](const TempDir& d) { return withJournal(d, journalText(journalWith(2, 3, false))); },
       Code::NetworkRecovery},
      {"a directory at the journal's name",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "network.json");
         return d.path();
       },
       Code::NetworkRecovery},
      {"a relative state directory", [](const TempDir&) { return std::filesystem::path("state"); },
       Code::Config},
      {"a missing state directory", [](const TempDir& d) { return d / "missing"; },
       Code::NetworkRecovery},
      {"a file as the state directory",
       [](const TempDir& d) {
         d.write("state", "");
         return d / "state";
       },
       Code::NetworkRecovery},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new TempDir per case keeps one case's journal or lock from reaching the next.
    TempDir dir;
    const std::filesystem::path state = c.prepare(dir);
    auto platform = std::make_shared<testing::FakeNetworkPlatform>();
    auto network = newDurableNetwork(state, platform);
    if (c.code == Code::None) {
      EXPECT_TRUE(network) << network.error().text();
      continue;
    }
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().code(), c.code) << network.error().text();
    // A refused open must not have touched the platform.
    EXPECT_TRUE(platform->calls().empty());
    // A refused journal changes nothing and keeps no lock.
    if (std::filesystem::is_regular_file(state / "network.json")) {
      std::filesystem::remove(state / "network.json");
      EXPECT_TRUE(newDurableNetwork(state, platform));
    }
  }
}

TEST(DurableNetworkOpen, NeedsAPlatformAndTheDirectoryToItself) {
  TempDir dir;
  const auto none = newDurableNetwork(dir.path(), nullptr);
  ASSERT_FALSE(none);
  // Without a platform there is nothing to apply changes to, so the open fails as a configuration
  // error.
  EXPECT_EQ(none.error().code(), Code::Config);

  auto platform = std::make_shared<testing::FakeNetworkPlatform>();
  auto first = newDurableNetwork(dir.path(), platform);
  ASSERT_TRUE(first) << first.error().text();
  // The first object still holds the directory's lock, so a second open fails with
  // NetworkRecovery, and UpdateBusy must appear in its error.
  const auto second = newDurableNetwork(dir.path(), platform);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), Code::NetworkRecovery);
  EXPECT_TRUE(second.error().is(Code::UpdateBusy)) << second.error().text();
  // close gives up the lock, so a third open of the same directory succeeds.
  ASSERT_TRUE((*first)->close());
  EXPECT_TRUE(newDurableNetwork(dir.path(), platform));
}

}  // namespace
}  // namespace veraro
