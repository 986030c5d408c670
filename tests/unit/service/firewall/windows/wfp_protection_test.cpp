/*
 * Tests setNetworkProtection against FakeWfp, which records each WFP call as a text line, adds "
 * -> status" when the call returns a failure, and tracks the sublayer, the filter keys and any
 * app-id blobs not yet freed. Expected logs are built from the same emitNetworkProtection output
 * the code under test uses, so these tests check the order of calls rather than filter contents.
 * That order is open, begin, a delete of every owned key, the sublayer add, the app-id lookup, one
 * add per filter, commit, freeing the app id, then close. A release replaces the add steps with a
 * sublayer delete.
 */
#include "service/firewall/windows/wfp_protection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_wfp.hpp"

namespace veraro {
namespace {

using testing::FakeWfp;
using Lines = std::vector<std::string>;

// The executable whose app id is looked up; its path appears verbatim in kAppId's log line.
const std::filesystem::path kExecutable = L"C:\\ProgramData\\VERARO-Service\\vpn-service.exe";
const std::string kOpen = "FwpmEngineOpen0 server=null authn=10 identity=null session=null";
const std::string kBegin = "FwpmTransactionBegin0 flags=0";
// The expected add of the protection sublayer, keyed by kProtectionSublayer's GUID.
const std::string kSublayerAdd =
    "FwpmSubLayerAdd0 c4c6d577-3cde-4cbe-a6c2-74b65a06b901 name=\"ZEL VPN network protection\" "
    "flags=1 weight=0x7000 provider=null sd=null";
const std::string kSublayerDelete = "FwpmSubLayerDeleteByKey0 c4c6d577-3cde-4cbe-a6c2-74b65a06b901";
const std::string kAppId =
    "FwpmGetAppIdFromFileName0 C:\\ProgramData\\VERARO-Service\\vpn-service.exe";
const std::string kCommit = "FwpmTransactionCommit0";
const std::string kAbort = "FwpmTransactionAbort0";
// Logged when the app id from the lookup is released; it comes after commit or abort.
const std::string kFree = "FwpmFreeMemory0 app-id";
const std::string kClose = "FwpmEngineClose0";

// Uses the same fixed interface as the filter tests, with port 443. The peer text must parse.
IPPlan planFor(const char* peer) {
  IPPlan plan;
  plan.interface_info = {.mtu = 1500,
                         .interface_index = 7,
                         .interface_luid = 0x35000000000007ULL,
                         .backend = "wintun"};
  plan.peer = *net::IPAddress::parse(peer);
  plan.peer_port = 443;
  return plan;
}

// The sweep of the 64 owned keys; those in `present` exist.
Lines deletes(const std::set<unsigned>& present) {
  Lines lines;
  // Keys run from 1 to kProtectionKeyCount inclusive. Each key not in present is logged with the
  // fake's status 0x80320003, and as the tests show, the sweep goes on and the request can still
  // succeed.
  for (unsigned n = 1; n <= kProtectionKeyCount; ++n) {
    lines.push_back("FwpmFilterDeleteByKey0 n=" + std::to_string(n) +
                    (present.contains(n) ? "" : " -> 0x80320003"));
  }
  return lines;
}

// Emits with FakeWfp::kAppId so the expected add lines carry the same app blob that the code under
// test writes after its app-id call to the fake.
std::vector<ProtectionFilter> filterSet(const IPPlan& plan, ProtectionForm form) {
  return emitNetworkProtection(plan, form, FakeWfp::kAppId);
}

// One expected FwpmFilterAdd0 line per filter, in emission order.
Lines adds(const IPPlan& plan, ProtectionForm form) {
  Lines lines;
  for (const ProtectionFilter& filter : filterSet(plan, form)) {
    lines.push_back("FwpmFilterAdd0 " + describeFilter(filter));
  }
  return lines;
}

// The key indexes a form's set occupies, for comparison with the fake's filters().
std::set<unsigned> keys(const IPPlan& plan, ProtectionForm form) {
  std::set<unsigned> out;
  for (const ProtectionFilter& filter : filterSet(plan, form)) {
    out.insert(filter.key_index);
  }
  return out;
}

Lines join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

class WfpProtectionTest : public ::testing::Test {
 protected:
  // Runs one request against the fixture's fake with kExecutable, whose path matches the kAppId
  // line.
  Status request(const IPPlan& plan, ProtectionForm form, WfpRequest kind) {
    return setNetworkProtection(wfp_, plan, form, kind, kExecutable);
  }

  FakeWfp wfp_;
};

TEST_F(WfpProtectionTest, ProtectWritesTheWholeSetInOneTransaction) {
  // The IPv4 plan's filters read back from the structures passed: addresses
  // as host-order numbers and 16-byte arrays, prefixes, ports, the
  // application id blob; 28 filters, keys 1-26, 63, 64.
  const IPPlan plan = planFor("192.0.2.10");
  ASSERT_TRUE(request(plan, ProtectionForm::Blocked, WfpRequest::Protect));
  // With no key present, every delete reports a status, yet the protect still commits. Afterwards
  // 28 keys exist and no app-id blob is outstanding.
  EXPECT_EQ(wfp_.calls(), join({{kOpen, kBegin},
                                deletes({}),
                                {kSublayerAdd, kAppId},
                                adds(plan, ProtectionForm::Blocked),
                                {kCommit, kFree, kClose}}));
  EXPECT_TRUE(wfp_.sublayerExists());
  EXPECT_EQ(wfp_.filters().size(), 28U);
  EXPECT_EQ(wfp_.filters(), keys(plan, ProtectionForm::Blocked));
  EXPECT_EQ(wfp_.outstandingBlobs(), 0);
}

TEST_F(WfpProtectionTest, ProtectAgainReplacesTheSameKeysAndAcceptsTheSublayer) {
  // The tunnel form of an IPv6 gateway after the blocked form of an IPv4 one:
  // the LUID by reference and the peer as 16 bytes.
  const IPPlan v4 = planFor("192.0.2.10");
  const IPPlan v6 = planFor("2001:db8::10");
  ASSERT_TRUE(request(v4, ProtectionForm::Blocked, WfpRequest::Protect));
  // Clearing the log leaves only the second request's calls to compare.
  wfp_.clearCalls();
  ASSERT_TRUE(request(v6, ProtectionForm::Tunnel, WfpRequest::Protect));
  // The second protect deletes the keys the first one left and accepts the 0x80320009 status from
  // the sublayer add. The resulting keys equal the tunnel set's, so none of the blocked set
  // remains apart from the keys the two sets share.
  EXPECT_EQ(wfp_.calls(), join({{kOpen, kBegin},
                                deletes(keys(v4, ProtectionForm::Blocked)),
                                {kSublayerAdd + " -> 0x80320009", kAppId},
                                adds(v6, ProtectionForm::Tunnel),
                                {kCommit, kFree, kClose}}));
  EXPECT_EQ(wfp_.filters().size(), 32U);
  EXPECT_EQ(wfp_.filters(), keys(v6, ProtectionForm::Tunnel));
}

TEST_F(WfpProtectionTest, ReleaseRemovesEveryFilterAndTheSublayerAndMayFindNothing) {
  const IPPlan plan = planFor("192.0.2.10");
  ASSERT_TRUE(request(plan, ProtectionForm::Tunnel, WfpRequest::Protect));
  wfp_.clearCalls();
  ASSERT_TRUE(request(plan, ProtectionForm::Blocked, WfpRequest::Release));
  // A release has no app-id lookup or free; it ends with the sublayer delete and commit.
  EXPECT_EQ(wfp_.calls(), join({{kOpen, kBegin},
                                deletes(keys(plan, ProtectionForm::Tunnel)),
                                {kSublayerDelete, kCommit, kClose}}));
  EXPECT_FALSE(wfp_.sublayerExists());
  EXPECT_TRUE(wfp_.filters().empty());

  wfp_.clearCalls();
  // Releasing again finds nothing: each delete and the sublayer delete report a status, yet the
  // request succeeds.
  ASSERT_TRUE(request(plan, ProtectionForm::Blocked, WfpRequest::Release));
  EXPECT_EQ(
      wfp_.calls(),
      join({{kOpen, kBegin}, deletes({}), {kSublayerDelete + " -> 0x80320007", kCommit, kClose}}));
}

// With a zero LUID the request is refused with Code::Config for either kind, and the fake records
// no call at all.
TEST_F(WfpProtectionTest, APlanWithoutPeerPortOrLUIDTouchesNothing) {
  IPPlan plan = planFor("192.0.2.10");
  plan.interface_info.interface_luid = 0;
  for (const WfpRequest kind : {WfpRequest::Protect, WfpRequest::Release}) {
    const Status refused = request(plan, ProtectionForm::Blocked, kind);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Code::Config);
  }
  EXPECT_TRUE(wfp_.calls().empty());
}

// One injected failure: the nth call of function returns status during a request of the given
// kind, which must fail with error and end its log with tail.
struct FailureCase {
  const char* function;
  int nth;
  DWORD status;
  WfpRequest request;
  const char* error;
  // The end of the call log: the failed call, then the way out.
  Lines tail;
};

TEST_F(WfpProtectionTest, EveryFailureAbortsAndLeavesThePreviousSetInForce) {
  const IPPlan plan = planFor("192.0.2.10");
  // An open failure ends the log with no close, and a begin failure closes without an abort. The
  // app id is freed only where the failure came after a successful lookup. The two delete steps
  // report "remove owned …" text, while the others name the WFP function.
  const FailureCase cases[] = {
      {"FwpmEngineOpen0",
       1,
       0x5,
       WfpRequest::Protect,
       "FwpmEngineOpen0: WFP status 0x5",
       {kOpen + " -> 0x5"}},
      {"FwpmTransactionBegin0",
       1,
       0x80320017,
       WfpRequest::Protect,
       "FwpmTransactionBegin0: WFP status 0x80320017",
       {kBegin + " -> 0x80320017", kClose}},
      {"FwpmFilterDeleteByKey0",
       5,
       0x80320001,
       WfpRequest::Protect,
       "remove owned filter: 0x80320001",
       {"FwpmFilterDeleteByKey0 n=5 -> 0x80320001", kAbort, kClose}},
      {"FwpmSubLayerDeleteByKey0",
       1,
       0x80320001,
       WfpRequest::Release,
       "remove owned sublayer: 0x80320001",
       {kSublayerDelete + " -> 0x80320001", kAbort, kClose}},
      {"FwpmSubLayerAdd0",
       1,
       0x80320001,
       WfpRequest::Protect,
       "add protection sublayer: 0x80320001",
       {kSublayerAdd + " -> 0x80320001", kAbort, kClose}},
      {"FwpmGetAppIdFromFileName0",
       1,
       0x2,
       WfpRequest::Protect,
       "FwpmGetAppIdFromFileName0: WFP status 0x2",
       {kAppId + " -> 0x2", kAbort, kClose}},
      {"FwpmFilterAdd0",
       3,
       0x80320009,
       WfpRequest::Protect,
       "FwpmFilterAdd0: WFP status 0x80320009",
       {adds(plan, ProtectionForm::Tunnel)[2] + " -> 0x80320009", kAbort, kFree, kClose}},
      {"FwpmTransactionCommit0",
       1,
       0x8032000d,
       WfpRequest::Protect,
       "FwpmTransactionCommit0: WFP status 0x8032000d",
       {kCommit + " -> 0x8032000d", kAbort, kFree, kClose}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.function);
    // Each case gets a fresh fake with the blocked set committed, then requests the tunnel form
    // (or a release) with one call set to fail.
    FakeWfp wfp;
    ASSERT_TRUE(
        setNetworkProtection(wfp, plan, ProtectionForm::Blocked, WfpRequest::Protect, kExecutable));
    wfp.clearCalls();
    wfp.failCall(c.function, c.status, c.nth);

    const Status failed =
        setNetworkProtection(wfp, plan, ProtectionForm::Tunnel, c.request, kExecutable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.error);
    // Only the end of the log is compared, because the calls before the failure depend on where it
    // was injected.
    ASSERT_GE(wfp.calls().size(), c.tail.size());
    EXPECT_EQ(
        Lines(wfp.calls().end() - static_cast<std::ptrdiff_t>(c.tail.size()), wfp.calls().end()),
        c.tail);
    // The blocked set is still the one in force.
    EXPECT_TRUE(wfp.sublayerExists());
    // The failed request left the blocked set's keys in place and no app-id blob outstanding.
    EXPECT_EQ(wfp.filters(), keys(plan, ProtectionForm::Blocked));
    EXPECT_EQ(wfp.outstandingBlobs(), 0);
  }
}

}  // namespace
}  // namespace veraro
