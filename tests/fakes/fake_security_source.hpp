#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "trust/security_source.hpp"

namespace veraro::testing {

// A file system of security descriptors held in memory. A path that has no
// node fails both reads like a missing file. Every path asked about is
// recorded, so tests see which elements the rule walked.
class FakeSecuritySource final : public SecuritySource {
 public:
  struct Node {
    EntryKind kind = EntryKind::Directory;
    // Set: security() fails as when the descriptor cannot be read.
    bool unreadable = false;
    DirectorySecurity security;
  };

  std::map<std::wstring, Node> nodes;
  std::set<std::wstring> mount_points;
  mutable std::vector<std::wstring> asked;

  Result<EntryKind> entryKind(const std::wstring& path) const override {
    asked.push_back(path);
    const auto it = nodes.find(path);
    if (it == nodes.end()) {
      return fail(Error::plain("no such file"));
    }
    return it->second.kind;
  }

  Result<DirectorySecurity> security(const std::wstring& path) const override {
    const auto it = nodes.find(path);
    if (it == nodes.end() || it->second.unreadable) {
      return fail(Error::plain("security descriptor unreadable"));
    }
    return it->second.security;
  }

  bool isVolumeMountPoint(const std::wstring& root) const override {
    return mount_points.contains(root);
  }
};

}  // namespace veraro::testing
