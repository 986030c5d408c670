#pragma once

// The process gate's view of the system as a table the test writes: which
// process owns the socket at each client port, and each running process.

#include <cstdint>
#include <map>
#include <mutex>

#include "proxy/process_gate.hpp"

namespace veraro::testing {

class FakeProcessOwners final : public ProcessOwners {
 public:
  void setOwner(std::uint16_t client_port, std::uint32_t pid) {
    std::lock_guard lock(mu_);
    owners_[client_port] = pid;
  }
  void setProcess(ProcessGrant process) {
    std::lock_guard lock(mu_);
    processes_[process.pid] = std::move(process);
  }
  void endProcess(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    processes_.erase(pid);
  }

  Result<std::uint32_t> socketOwner(const LocalConnection& connection) override {
    std::lock_guard lock(mu_);
    const auto found = owners_.find(connection.remote.port);
    if (found == owners_.end()) {
      return fail(Code::Denied, "no owner");
    }
    return found->second;
  }

  Result<ProcessGrant> inspectProcess(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    const auto found = processes_.find(pid);
    if (pid == 0 || found == processes_.end()) {
      return fail(Code::Denied, "no such process");
    }
    return found->second;
  }

 private:
  std::mutex mu_;
  std::map<std::uint16_t, std::uint32_t> owners_;
  std::map<std::uint32_t, ProcessGrant> processes_;
};

}  // namespace veraro::testing
