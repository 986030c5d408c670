#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/fake_network_platform.hpp"
#include "service/journal/durable_network.hpp"
#include "support/temp_dir.hpp"
#include "support/wine.hpp"
#include "unit/service/journal/journal_builders.hpp"

namespace veraro {
namespace {

using testing::TempDir;

// Wine 8 answers CreateSymbolicLinkW with success but makes nothing: the
// name must be there afterwards.
bool link(const std::filesystem::path& name, const std::filesystem::path& target, DWORD flags) {
  return ::CreateSymbolicLinkW(name.c_str(), target.c_str(),
                               flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0 &&
         ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A link planted at either name would make the service read, or later
// replace, a file elsewhere: refused, however valid what it points to.
TEST(DurableNetworkLinks, RefusesReparsePointsAtTheJournalsNames) {
  TempDir dir;
  dir.write("elsewhere.json", testing::journalText(testing::journalWith(5, 3, false)));
  std::filesystem::create_directory(dir / "real");
  if (!link(dir / "network.json", dir / "elsewhere.json", 0) ||
      !link(dir / "state", dir / "real", SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    if (testing::runningUnderWine()) {
      GTEST_SKIP() << "Wine cannot create symbolic links here";
    }
    FAIL() << "CreateSymbolicLinkW: " << ::GetLastError();
  }
  auto platform = std::make_shared<testing::FakeNetworkPlatform>();
  for (const auto& state : {dir.path(), dir / "state"}) {
    SCOPED_TRACE(state.string());
    auto network = newDurableNetwork(state, platform);
    ASSERT_FALSE(network);
    EXPECT_EQ(network.error().code(), Code::NetworkRecovery) << network.error().text();
  }
}

}  // namespace
}  // namespace veraro
