// The Windows directory trust rule over a fake security source: one sound
// installation tree, and single changes to it that must or must not make it
// untrusted.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_security_source.hpp"
#include "trust/security_source.hpp"

namespace veraro {
namespace {

using testing::FakeSecuritySource;

// The walk runs from the installation directory up through Program Files to the volume root.
const std::wstring kRoot = L"C:\\";
const std::wstring kParent = L"C:\\Program Files";
const std::wstring kDir = L"C:\\Program Files\\Veraro";

// Well-known account and group SIDs written as strings; kSomeUser is an ordinary account's SID.
const std::string kSystem(kLocalSystemSID);
const std::string kAdmins(kAdministratorsSID);
const std::string kInstaller(kTrustedInstallerSID);
const std::string kUsers = "S-1-5-32-545";
const std::string kEveryone = "S-1-1-0";
const std::string kAuthenticatedUsers = "S-1-5-11";
const std::string kCreatorOwner = "S-1-3-0";
const std::string kSomeUser = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Access rights, named as in the Windows file security model, used to build the entries.
constexpr std::uint32_t kFullControl = 0x001F01FF;
constexpr std::uint32_t kModify = 0x001301BF;
constexpr std::uint32_t kReadExecute = 0x001200A9;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kWriteData = 0x00000002;
constexpr std::uint32_t kAddSubdirectory = 0x00000004;
constexpr std::uint32_t kDeleteChild = 0x00000040;
constexpr std::uint32_t kDelete = 0x00010000;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint8_t kInheritAll = 0x0B;  // object, container, inherit-only
constexpr std::uint8_t kAllowedObjectAceType = 0x05;

// With flags 0 the entry applies to the object itself and is not inherit-only.
AccessEntry allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return {.type = kAccessAllowedAceType, .flags = flags, .mask = mask, .sid = sid};
}
AccessEntry deny(const std::string& sid, std::uint32_t mask) {
  return {.type = kAccessDeniedAceType, .flags = 0, .mask = mask, .sid = sid};
}
// An entry whose SID the system could not render (or, for other types,
// that carries none the rule reads).
AccessEntry withoutSID(std::uint8_t type, std::uint32_t mask, std::uint8_t flags = 0) {
  return {.type = type, .flags = flags, .mask = mask, .sid = std::nullopt};
}

// A tree as a careful installer leaves it: the volume root and Program Files
// as Windows ships them, the installation directory with a protected list.
FakeSecuritySource soundTree() {
  // The root lets Authenticated Users add subdirectories and holds an inherit-only Modify entry
  // for them; the rule accepts both on a parent. The installation directory grants full control
  // only to LocalSystem and Administrators.
  FakeSecuritySource source;
  source.nodes[kRoot].security = {
      .owner = kSystem,
      .entries =
          std::vector{allow(kAdmins, kFullControl), allow(kSystem, kFullControl),
                      allow(kUsers, kReadExecute), allow(kAuthenticatedUsers, kAddSubdirectory),
                      allow(kAuthenticatedUsers, kModify, kInheritAll)}};
  source.nodes[kParent].security = {
      .owner = kInstaller,
      .entries = std::vector{allow(kInstaller, kFullControl), allow(kSystem, kModify),
                             allow(kAdmins, kModify), allow(kUsers, kReadExecute),
                             allow(kCreatorOwner, kGenericAll, kInheritAll)}};
  source.nodes[kDir].security = {
      .owner = kAdmins,
      .entries =
          std::vector{allow(kSystem, kFullControl), allow(kAdmins, kFullControl),
                      allow(kUsers, kReadExecute), allow(kCreatorOwner, kGenericAll, kInheritAll)}};
  // Only the root is a volume mount point; one case clears this set.
  source.mount_points.insert(kRoot);
  return source;
}

enum class Verdict : std::uint8_t { Trusted, Refused };

struct Case {
  const char* name;
  std::function<void(FakeSecuritySource&)> change;
  Verdict verdict;
};

// The node's entry list must be present, because `entries` is dereferenced and a reset list would
// be a null list.
void addEntry(FakeSecuritySource& source, const std::wstring& path, AccessEntry entry) {
  source.nodes[path].security.entries->push_back(std::move(entry));
}

TEST(SecurityRuleTest, DecidesEachElementByItsPlaceInTheWalk) {
  // Outcomes depend on the element's place in the walk. TrustedInstaller may own a parent or the
  // root but not the installation directory. On a parent, rights to add data are tolerated, but
  // FILE_DELETE_CHILD and DELETE are not. On the root, DELETE passes and WRITE_DAC does not. A
  // null list is refused, while an empty list grants nothing and passes.
  const std::vector<Case> cases = {
      {"sound tree", [](auto&) {}, Verdict::Trusted},
      // Owners.
      {"installation directory owned by TrustedInstaller",
       [](auto& s) { s.nodes[kDir].security.owner = kInstaller; }, Verdict::Refused},
      {"root owned by TrustedInstaller",
       [](auto& s) { s.nodes[kRoot].security.owner = kInstaller; }, Verdict::Trusted},
      {"installation directory owned by LocalSystem",
       [](auto& s) { s.nodes[kDir].security.owner = kSystem; }, Verdict::Trusted},
      {"installation directory owned by a user",
       [](auto& s) { s.nodes[kDir].security.owner = kSomeUser; }, Verdict::Refused},
      {"parent owned by a user (its owner can rewrite its list)",
       [](auto& s) { s.nodes[kParent].security.owner = kSomeUser; }, Verdict::Refused},
      {"root owned by a user", [](auto& s) { s.nodes[kRoot].security.owner = kSomeUser; },
       Verdict::Refused},
      {"owner that cannot be rendered on a parent",
       [](auto& s) { s.nodes[kParent].security.owner.reset(); }, Verdict::Refused},
      // TrustedInstaller's write rights.
      {"TrustedInstaller GENERIC_ALL on a parent",
       [](auto& s) { addEntry(s, kParent, allow(kInstaller, kGenericAll)); }, Verdict::Trusted},
      {"TrustedInstaller GENERIC_ALL on the installation directory",
       [](auto& s) { addEntry(s, kDir, allow(kInstaller, kGenericAll)); }, Verdict::Refused},
      // Write rights of others, by element.
      {"Users FILE_WRITE_DATA on the installation directory",
       [](auto& s) { addEntry(s, kDir, allow(kUsers, kWriteData)); }, Verdict::Refused},
      {"Users FILE_WRITE_DATA on a parent",
       [](auto& s) { addEntry(s, kParent, allow(kUsers, kWriteData)); }, Verdict::Trusted},
      {"Users GENERIC_WRITE on the installation directory",
       [](auto& s) { addEntry(s, kDir, allow(kUsers, kGenericWrite)); }, Verdict::Refused},
      {"Users GENERIC_WRITE on a parent",
       [](auto& s) { addEntry(s, kParent, allow(kUsers, kGenericWrite)); }, Verdict::Trusted},
      {"Users FILE_DELETE_CHILD on a parent",
       [](auto& s) { addEntry(s, kParent, allow(kUsers, kDeleteChild)); }, Verdict::Refused},
      {"Users DELETE on a parent", [](auto& s) { addEntry(s, kParent, allow(kUsers, kDelete)); },
       Verdict::Refused},
      {"Users DELETE on the root", [](auto& s) { addEntry(s, kRoot, allow(kUsers, kDelete)); },
       Verdict::Trusted},
      {"Users WRITE_DAC on the root", [](auto& s) { addEntry(s, kRoot, allow(kUsers, kWriteDac)); },
       Verdict::Refused},
      // Entries that grant nothing on the object itself, and other types.
      {"inherit-only Everyone full rights on the installation directory",
       [](auto& s) {
         // Inherit-only entries give no rights on the directory itself, so even full control
         // together with GENERIC_ALL passes.
         addEntry(s, kDir, allow(kEveryone, kFullControl | kGenericAll, kInheritAll));
       },
       Verdict::Trusted},
      {"Everyone denied full rights",
       [](auto& s) { addEntry(s, kDir, deny(kEveryone, kFullControl)); }, Verdict::Trusted},
      {"allowed-object entry",
       [](auto& s) { addEntry(s, kParent, withoutSID(kAllowedObjectAceType, kReadExecute)); },
       Verdict::Refused},
      {"inherit-only allowed-object entry",
       [](auto& s) {
         // The same entry type without inherit-only is refused, because the rule cannot read a SID
         // from it; marked inherit-only, it grants nothing here and is ignored.
         addEntry(s, kParent, withoutSID(kAllowedObjectAceType, kFullControl, kInheritAll));
       },
       Verdict::Trusted},
      // Lists and SIDs that cannot be judged.
      {"null access list on a parent", [](auto& s) { s.nodes[kParent].security.entries.reset(); },
       Verdict::Refused},
      {"empty access list on the installation directory",
       [](auto& s) { s.nodes[kDir].security.entries->clear(); }, Verdict::Trusted},
      {"SID that cannot be rendered, with write rights",
       [](auto& s) { addEntry(s, kParent, withoutSID(kAccessAllowedAceType, kDeleteChild)); },
       Verdict::Refused},
      {"SID that cannot be rendered, read rights only",
       [](auto& s) { addEntry(s, kParent, withoutSID(kAccessAllowedAceType, kReadExecute)); },
       Verdict::Trusted},
      {"security descriptor of a parent unreadable",
       [](auto& s) { s.nodes[kParent].unreadable = true; }, Verdict::Refused},
      // What the names are.
      {"installation directory is a link", [](auto& s) { s.nodes[kDir].kind = EntryKind::Link; },
       Verdict::Refused},
      {"parent is a link", [](auto& s) { s.nodes[kParent].kind = EntryKind::Link; },
       Verdict::Refused},
      {"installation directory is a file", [](auto& s) { s.nodes[kDir].kind = EntryKind::Other; },
       Verdict::Refused},
      {"installation directory missing", [](auto& s) { s.nodes.erase(kDir); }, Verdict::Refused},
      {"root is not a volume mount point", [](auto& s) { s.mount_points.clear(); },
       Verdict::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an unchanged sound tree.
    FakeSecuritySource source = soundTree();
    c.change(source);
    const Status status = validateDirectoryWith(source, kDir);
    if (c.verdict == Verdict::Trusted) {
      EXPECT_TRUE(status) << status.error().text();
      continue;
    }
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Denied);
    // Only the code leaves the check: no system cause rides along.
    EXPECT_TRUE(status.error().causes().empty()) << status.error().text();
    // No system error domain is recorded either.
    EXPECT_EQ(status.error().sysDomain(), SysDomain::None);
  }
}

TEST(SecurityRuleTest, WalksTheCleanedPathUpToTheRoot) {
  const FakeSecuritySource source = soundTree();
  // Forward slashes, doubled backslashes, "Other\.." and a trailing "." are cleaned down to kDir.
  // `asked` shows each element was looked up once, from the directory upward to the root.
  EXPECT_TRUE(validateDirectoryWith(source, L"C:/Program Files\\\\Other\\..\\Veraro\\.\\"));
  EXPECT_EQ(source.asked, (std::vector<std::wstring>{kDir, kParent, kRoot}));
}

// As the checked directory, the root is held both to the checked-directory rules (TrustedInstaller
// may not own it and write-data rights refuse it) and to the root rules (DELETE still passes and
// it must be a mount point).
TEST(SecurityRuleTest, TheRootAsTheCheckedDirectoryTakesTheRulesOfBoth) {
  const std::vector<Case> cases = {
      {"sound root", [](auto&) {}, Verdict::Trusted},
      {"owned by TrustedInstaller", [](auto& s) { s.nodes[kRoot].security.owner = kInstaller; },
       Verdict::Refused},
      {"Users FILE_WRITE_DATA", [](auto& s) { addEntry(s, kRoot, allow(kUsers, kWriteData)); },
       Verdict::Refused},
      {"Users DELETE", [](auto& s) { addEntry(s, kRoot, allow(kUsers, kDelete)); },
       Verdict::Trusted},
      {"not a volume mount point", [](auto& s) { s.mount_points.clear(); }, Verdict::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecuritySource source = soundTree();
    // Without the shipped root's entry that lets Authenticated Users add
    // folders, which a checked directory may not allow.
    source.nodes[kRoot].security.entries = std::vector{
        allow(kAdmins, kFullControl), allow(kSystem, kFullControl), allow(kUsers, kReadExecute)};
    c.change(source);
    EXPECT_EQ(validateDirectoryWith(source, L"C:\\").has_value(), c.verdict == Verdict::Trusted);
    // The walk stops at once, because the checked directory is already the root.
    EXPECT_EQ(source.asked, std::vector<std::wstring>{kRoot});
  }
}

TEST(SecurityRuleTest, RefusesPathsThatAreNotAbsoluteOnADriveWithoutAsking) {
  for (const std::wstring path :
       {L"", L"Program Files\\Veraro", L"C:Program Files\\Veraro", L"\\Program Files\\Veraro",
        L"C:", L"\\\\server\\share\\Veraro", L"\\\\?\\C:\\Program Files\\Veraro"}) {
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    const FakeSecuritySource source = soundTree();
    const Status status = validateDirectoryWith(source, path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Denied);
    EXPECT_TRUE(source.asked.empty());
  }
}

}  // namespace
}  // namespace veraro
