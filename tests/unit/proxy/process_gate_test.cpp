// The process gate over a table of owners and processes: a grant holds for
// the process instance it was given to, and for nothing else.

#include "proxy/process_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_process_owners.hpp"

namespace veraro {
namespace {

LocalConnection fromPort(std::uint16_t port) {
  const auto loopback = net::IPAddress::v4({127, 0, 0, 1});
  return LocalConnection{{loopback, 8080}, {loopback, port}};
}

// Every test starts from one process, ID 100 created at 5000 and named browser.exe, which owns the
// socket whose client end is port 40000.
class ProcessGateTest : public ::testing::Test {
 protected:
  ProcessGateTest() {
    owners_->setProcess({100, 5000, "browser.exe"});
    owners_->setOwner(40000, 100);
  }

  std::shared_ptr<testing::FakeProcessOwners> owners_ =
      std::make_shared<testing::FakeProcessOwners>();
  // Members are initialized in declaration order, so owners_ must stay declared above gate_ for
  // the gate to receive a constructed table.
  ProcessGate gate_{owners_};
};

TEST_F(ProcessGateTest, AuthorizesOnlyTheGrantedProcessInstance) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeProcessOwners&)> change;
    bool authorized;
  };
  const Case cases[] = {
      {"granted and unchanged", [](auto&) {}, true},
      {"name changed, creation time equal",
       [](auto& owners) {
         owners.setProcess({100, 5000, "other.exe"});
       },
       true},
      {"no owner for the connection", [](auto& owners) { owners.setOwner(40000, 0); }, false},
      {"owner without a grant", [](auto& owners) { owners.setOwner(40000, 101); }, false},
      {"process ended", [](auto& owners) { owners.endProcess(100); }, false},
      {"ID reused: creation time changed",
       [](auto& owners) {
         owners.setProcess({100, 5001, "browser.exe"});
       },
       false},
  };
  // Each case gets its own table and gate, so one case's change cannot leak into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<testing::FakeProcessOwners>();
    shared->setProcess({100, 5000, "browser.exe"});
    shared->setOwner(40000, 100);
    ProcessGate gate(shared);
    // The grant is taken before the change, so it records the original instance (ID 100, created
    // 5000) that the changed table is then judged against.
    ASSERT_TRUE(gate.allow(100));
    c.change(*shared);
    EXPECT_EQ(gate.authorize(fromPort(40000)), c.authorized);
  }
}

TEST_F(ProcessGateTest, AllowStoresWhatItFoundAndRefusesWhatItCannotInspect) {
  auto grant = gate_.allow(100);
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, (ProcessGrant{100, 5000, "browser.exe"}));

  // ID 0 and ID 7, which has no entry in the fake table, are both refused with Denied, and neither
  // adds a grant.
  for (const std::uint32_t pid : {0U, 7U}) {
    auto refused = gate_.allow(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::Denied);
  }
  EXPECT_EQ(gate_.grants(), std::vector<ProcessGrant>{*grant});

  // A second allow replaces the grant with the process as it is now.
  owners_->setProcess({100, 6000, "browser.exe"});
  ASSERT_TRUE(gate_.allow(100));
  EXPECT_EQ(gate_.grants(), (std::vector<ProcessGrant>{{100, 6000, "browser.exe"}}));
  EXPECT_TRUE(gate_.authorize(fromPort(40000)));

  // A grant for a different ID is added beside the existing one rather than replacing it, which
  // gives two grants before clear().
  owners_->setProcess({200, 1, "curl"});
  ASSERT_TRUE(gate_.allow(200));
  EXPECT_EQ(gate_.grants().size(), 2U);
  gate_.clear();
  EXPECT_TRUE(gate_.grants().empty());
  EXPECT_FALSE(gate_.authorize(fromPort(40000)));
}

}  // namespace
}  // namespace veraro
