/*
 * Keeps grants keyed by process ID and answers authorize by asking ProcessOwners who owns the
 * client socket, then checking that the process still has the creation time recorded by allow; mu_
 * covers only the map.
 */
#include "proxy/process_gate.hpp"

#include <utility>

namespace veraro {

ProcessGate::ProcessGate(std::shared_ptr<ProcessOwners> owners) : owners_(std::move(owners)) {}

Result<ProcessGrant> ProcessGate::allow(std::uint32_t pid) {
  auto grant = owners_->inspectProcess(pid);
  if (!grant) {
    return fail(Error(Code::Denied, "process " + std::to_string(pid) + " cannot be allowed")
                    .wrap(grant.error()));
  }
  std::lock_guard lock(mu_);
  grants_[grant->pid] = *grant;
  return grant;
}

void ProcessGate::clear() {
  std::lock_guard lock(mu_);
  grants_.clear();
}

std::vector<ProcessGrant> ProcessGate::grants() const {
  std::lock_guard lock(mu_);
  std::vector<ProcessGrant> copy;
  copy.reserve(grants_.size());
  for (const auto& [pid, grant] : grants_) {
    copy.push_back(grant);
  }
  return copy;
}

bool ProcessGate::authorize(const LocalConnection& connection) {
  const auto owner = owners_->socketOwner(connection);
  if (!owner) {
    return false;
  }
  std::uint64_t created = 0;
  {
    std::lock_guard lock(mu_);
    const auto found = grants_.find(*owner);
    if (found == grants_.end()) {
      return false;
    }
    created = found->second.created;
  }
  const auto now = owners_->inspectProcess(*owner);
  // Example: pid 42 is granted with creation time T, ends, and its ID is reused by a process
  // created at T'; the owner is 42 and a grant exists, but T' differs from T, so the connection is
  // refused.
  return now && now->created == created;
}

}  // namespace veraro
