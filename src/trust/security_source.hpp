#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veraro {

// The Windows directory trust rule, kept apart from the system calls that
// feed it so that the decision itself is tested on every platform.

// The well-known principals the rule trusts, as SID text.
inline constexpr std::string_view kLocalSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Header values and access bits of access-list entries (winnt.h).
inline constexpr std::uint8_t kAccessAllowedAceType = 0x00;
inline constexpr std::uint8_t kAccessDeniedAceType = 0x01;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;

// GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE and FILE_DELETE_CHILD: who
// holds any of them on a directory can replace what lies below it.
inline constexpr std::uint32_t kDirectoryWriteRights = 0x100D0040;
// The same without DELETE, which cannot remove a volume root.
inline constexpr std::uint32_t kRootWriteRights = 0x100C0040;
// GENERIC_WRITE, FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA, FILE_APPEND_DATA and
// FILE_WRITE_DATA: on the checked directory itself, adding or changing its
// entries counts too.
inline constexpr std::uint32_t kCheckedDirectoryWriteRights = 0x40000116;

// One entry of an access list. `mask` and `sid` are filled for allowed and
// denied entries only; `sid` is empty when the SID could not be rendered.
struct AccessEntry {
  std::uint8_t type = kAccessAllowedAceType;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::optional<std::string> sid;
};

// What the rule needs of an object's security descriptor.
struct DirectorySecurity {
  // Empty when the owner SID could not be rendered as text.
  std::optional<std::string> owner;
  // Empty for a null access list (which grants everyone everything).
  std::optional<std::vector<AccessEntry>> entries;
};

// What a path names, read without following links.
enum class EntryKind : std::uint8_t { Directory, Link, Other };

// The system reads, one path at a time. Paths are Windows paths as wide text.
class SecuritySource {
 public:
  virtual ~SecuritySource() = default;

  // The kind of object at `path`; any failure (including a missing path) is
  // an error. A reparse point of any kind is a Link.
  [[nodiscard]] virtual Result<EntryKind> entryKind(const std::wstring& path) const = 0;
  // Owner and access list; reading any part of it fails → an error.
  [[nodiscard]] virtual Result<DirectorySecurity> security(const std::wstring& path) const = 0;
  // True when `root` ("C:\") is a real volume mount point.
  [[nodiscard]] virtual bool isVolumeMountPoint(const std::wstring& root) const = 0;
};

// `dir` made absolute-and-clean the Windows way: a drive letter, a colon and
// a separator, then the elements with '/' turned into '\', empty and "."
// elements dropped, ".." taking away the element before it (at the root, it
// is dropped), no trailing separator except on the root ("C:\"). Empty for
// a path that is relative, drive-relative ("C:x"), rooted without a drive
// ("\x"), or on any volume other than a drive letter (UNC and device paths).
std::optional<std::wstring> cleanDrivePath(std::wstring_view dir);

// The Windows directory trust rule over `source`: Code::Denied unless `dir`
// and each directory above it up to its drive's root are directories, not
// links, owned by LocalSystem or the Administrators (TrustedInstaller too,
// except on `dir` itself), with an access list that grants the write rights
// above to no one else (TrustedInstaller may hold them except on `dir`). The
// root must be a real volume mount point.
Status validateDirectoryWith(const SecuritySource& source, std::wstring_view dir);

}  // namespace veraro
