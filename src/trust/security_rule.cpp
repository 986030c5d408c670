// The Windows directory trust rule over a SecuritySource; portable so that
// every case is tested with a fake on Linux as well as under Wine.

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "trust/security_source.hpp"

namespace veraro {
namespace {

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool isDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The drive root of a clean path: "C:\" is three characters long.
constexpr std::size_t kRootLength = 3;

std::wstring parentOf(const std::wstring& clean) {
  if (clean.size() <= kRootLength) {
    return clean;
  }
  // The separator after the drive keeps its place in the root itself.
  const std::size_t last = clean.find_last_of(L'\\');
  return clean.substr(0, last < kRootLength ? kRootLength : last);
}

std::string text(const std::wstring& path) {
  try {
    return pathText(std::filesystem::path(path));
  } catch (...) {
    return "<unprintable path>";
  }
}

Error refused(const std::wstring& path, std::string_view why) {
  return Error(Code::Denied, "directory trust: " + text(path) + ": " + std::string(why));
}

// Where an element sits in the walk decides which rules apply to it.
enum class Place : std::uint8_t { Checked, Between, Root, CheckedRoot };

bool isChecked(Place place) {
  return place == Place::Checked || place == Place::CheckedRoot;
}
bool isRoot(Place place) {
  return place == Place::Root || place == Place::CheckedRoot;
}

// LocalSystem and the Administrators everywhere; TrustedInstaller on every
// element but the checked directory itself.
bool trustedPrincipal(const std::string& sid, Place place) {
  return sid == kLocalSystemSID || sid == kAdministratorsSID ||
         (sid == kTrustedInstallerSID && !isChecked(place));
}

Status checkElement(const SecuritySource& source, const std::wstring& path, Place place) {
  const auto kind = source.entryKind(path);
  if (!kind) {
    return fail(refused(path, "file information"));
  }
  if (*kind != EntryKind::Directory) {
    return fail(refused(path, *kind == EntryKind::Link ? "a link" : "not a directory"));
  }

  const auto security = source.security(path);
  if (!security) {
    return fail(refused(path, "security information"));
  }
  if (!security->entries) {
    return fail(refused(path, "no access list"));
  }
  // The owner of any element can rewrite that element's access list and
  // then rename or replace what lies below it, so every owner counts, not
  // only those of the checked directory and the root.
  if (!security->owner) {
    return fail(refused(path, "owner cannot be rendered"));
  }
  if (!trustedPrincipal(*security->owner, place)) {
    return fail(refused(path, "owner " + *security->owner + " not trusted"));
  }
  if (isRoot(place) && !source.isVolumeMountPoint(path)) {
    return fail(refused(path, "not a volume mount point"));
  }

  std::uint32_t write_rights = isRoot(place) ? kRootWriteRights : kDirectoryWriteRights;
  if (isChecked(place)) {
    write_rights |= kCheckedDirectoryWriteRights;
  }
  for (const AccessEntry& entry : *security->entries) {
    if ((entry.flags & kInheritOnlyAce) != 0 || entry.type == kAccessDeniedAceType) {
      continue;  // grants nothing on this object
    }
    if (entry.type != kAccessAllowedAceType) {
      return fail(refused(path, "access entry of type " + std::to_string(entry.type)));
    }
    if ((entry.mask & write_rights) == 0) {
      continue;
    }
    if (!entry.sid) {
      return fail(refused(path, "write access for a SID that cannot be rendered"));
    }
    if (!trustedPrincipal(*entry.sid, place)) {
      return fail(refused(path, "write access for " + *entry.sid));
    }
  }
  return {};
}

}  // namespace

std::optional<std::wstring> cleanDrivePath(std::wstring_view dir) {
  if (dir.size() < kRootLength || !isDriveLetter(dir[0]) || dir[1] != L':' ||
      !isSeparator(dir[2])) {
    return std::nullopt;
  }
  std::vector<std::wstring_view> elements;
  std::size_t start = kRootLength;
  while (start <= dir.size()) {
    std::size_t end = start;
    while (end < dir.size() && !isSeparator(dir[end])) {
      ++end;
    }
    const std::wstring_view element = dir.substr(start, end - start);
    if (element == L"..") {
      if (!elements.empty()) {
        elements.pop_back();
      }
    } else if (!element.empty() && element != L".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  std::wstring clean{dir[0], L':', L'\\'};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) {
      clean += L'\\';
    }
    clean += elements[i];
  }
  return clean;
}

Status validateDirectoryWith(const SecuritySource& source, std::wstring_view dir) {
  const auto clean = cleanDrivePath(dir);
  if (!clean) {
    return fail(refused(std::wstring(dir), "not an absolute path on a drive"));
  }
  std::wstring element = *clean;
  for (bool checked = true;; checked = false) {
    const std::wstring parent = parentOf(element);
    const bool root = parent == element;
    const Place place = checked ? (root ? Place::CheckedRoot : Place::Checked)
                                : (root ? Place::Root : Place::Between);
    if (auto status = checkElement(source, element, place); !status) {
      return status;
    }
    if (root) {
      return {};
    }
    element = parent;
  }
}

}  // namespace veraro
