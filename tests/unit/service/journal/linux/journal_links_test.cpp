#include <gtest/gtest.h>
#include <sys/stat.h>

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

using testing::TempDir;

struct LinkCase {
  std::string name;
  // Prepares links inside `dir`; returns the state directory to open.
  std::function<std::filesystem::path(const TempDir& dir)> prepare;
};

// A link planted at either name would make the service read, or later
// replace, a file elsewhere: refused, however valid what it points to.
TEST(DurableNetworkLinks, RefusesLinksAndSpecialFilesAtTheJournalsNames) {
  const std::string valid = testing::journalText(testing::journalWith(5, 3, false));
  const std::vector<LinkCase> cases = {
      {"a linked state directory",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "real");
         std::filesystem::create_directory_symlink(d / "real", d / "state");
         return d / "state";
       }},
      {"a linked journal",
       [&](const TempDir& d) {
         d.write("elsewhere.json", valid);
         std::filesystem::create_symlink(d / "elsewhere.json", d / "network.json");
         return d.path();
       }},
      {"a dangling link as the journal",
       [](const TempDir& d) {
         std::filesystem::create_symlink(d / "gone.json", d / "network.json");
         return d.path();
       }},
      {"a FIFO as the journal",
       [](const TempDir& d) {
         EXPECT_EQ(::mkfifo((d / "network.json").c_str(), 0600), 0);
         return d.path();
       }},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path state = c.prepare(dir);
    auto network = newDurableNetwork(state, std::make_shared<testing::FakeNetworkPlatform>());
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().code(), Code::NetworkRecovery) << network.error().text();
  }
}

}  // namespace
}  // namespace veraro
