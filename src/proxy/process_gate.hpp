#pragma once

// The process gate: the set of processes the user allowed to use the local
// proxy. A grant is bound to one process instance (its ID and creation
// time), so it lapses when that process ends, even when the system later
// gives its ID to another process.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/address.hpp"

namespace veraro {

// One process the user allowed.
struct ProcessGrant {
  std::uint32_t pid = 0;
  // The creation time as a Windows FILETIME: 100-nanosecond units since
  // 1601-01-01 UTC.
  std::uint64_t created = 0;
  // The file name of the process image, without directory (UTF-8).
  std::string name;

  friend bool operator==(const ProcessGrant&, const ProcessGrant&) = default;
};

// A TCP connection accepted by the proxy, as the proxy sees it: `local` is
// the proxy's listening address, `remote` the client's end.
struct LocalConnection {
  net::SocketAddress local;
  net::SocketAddress remote;
};

// Decides whether a local connection may use the proxy.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual bool authorize(const LocalConnection& connection) = 0;
};

// What the gate asks of the system.
class ProcessOwners {
 public:
  virtual ~ProcessOwners() = default;
  // The process that owns the client's end of `connection` (both ends must
  // be on loopback); Code::Denied when it cannot be told for certain.
  virtual Result<std::uint32_t> socketOwner(const LocalConnection& connection) = 0;
  // The running process `pid`: its creation time and image name;
  // Code::Denied when it is 0, has ended, or cannot be inspected.
  virtual Result<ProcessGrant> inspectProcess(std::uint32_t pid) = 0;
};

// The system's answers: the TCP tables and processes of this machine.
std::shared_ptr<ProcessOwners> systemProcessOwners();

class ProcessGate final : public Authorizer {
 public:
  explicit ProcessGate(std::shared_ptr<ProcessOwners> owners = systemProcessOwners());

  // Inspects the process and stores its grant (replacing an earlier one for
  // the same ID); Code::Denied when the process cannot be inspected.
  Result<ProcessGrant> allow(std::uint32_t pid);
  // Ends every grant.
  void clear();
  // A copy of the grants, in no defined order.
  [[nodiscard]] std::vector<ProcessGrant> grants() const;

  // True when the connection's owner holds a grant and is still the process
  // that was granted (same creation time; the name is not compared).
  bool authorize(const LocalConnection& connection) override;

 private:
  std::shared_ptr<ProcessOwners> owners_;
  mutable std::mutex mu_;  // guards grants_; never held while asking the system
  std::map<std::uint32_t, ProcessGrant> grants_;
};

}  // namespace veraro
