#pragma once

// The durable network transaction: the machine's network changes for a VPN
// connection (adapter settings, addresses, routes, DNS servers, protection
// filters) made as one transaction that survives a crash of the service or of
// the machine.
//
// Before anything is changed the journal network.json is written in the
// state directory; each change is recorded before it is made and undone in
// reverse order from the journal; the journal is removed only after the
// protection filters have been released. While the journal exists the
// machine is either fully restored or still protected, never open: a stopped
// or crashed service leaves the journal, and the next start puts the
// protection back up and undoes the changes (recover), but only an explicit
// disconnect releases the protection and deletes the journal.
//
// Every failure is Code::NetworkRecovery, alone or joined with its cause,
// except where an operation says otherwise.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/bridge/ip_plan.hpp"
#include "service/journal/network_journal.hpp"
#include "service/journal/network_platform.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {

// What the IP session does with a begun transaction.
class IPNetworkTransaction {
 public:
  IPNetworkTransaction() = default;
  IPNetworkTransaction(const IPNetworkTransaction&) = delete;
  IPNetworkTransaction& operator=(const IPNetworkTransaction&) = delete;
  virtual ~IPNetworkTransaction() = default;

  // Tightens the protection to the blocked form.
  virtual Status block(const Context& ctx) = 0;
  // Plans, records and applies the changes for `plan`, then opens the
  // protection for the tunnel.
  virtual Status configure(const Context& ctx, const IPPlan& plan) = 0;
  // Removes the protection and deletes the journal.
  virtual Status release(const Context& ctx) = 0;
  // Undoes every applied change, keeping the blocked form.
  virtual Status restore(const Context& ctx) = 0;
};

// Offered by transactions that know whether the machine is protected; the
// IP session asks a transaction for it by capability.
class ProtectionReport {
 public:
  virtual ~ProtectionReport() = default;
  // Whether the last protection request succeeded.
  [[nodiscard]] virtual bool protectionConfirmed() const = 0;
};

// A transaction handed back together with the operation's result: the
// transaction is there whenever the caller can still restore and release
// through it, even when the result is an error.
struct NetworkTransactionStart {
  IPNetworkTransaction* transaction = nullptr;
  Status status;
};

class IPNetwork {
 public:
  IPNetwork() = default;
  IPNetwork(const IPNetwork&) = delete;
  IPNetwork& operator=(const IPNetwork&) = delete;
  virtual ~IPNetwork() = default;

  // Starts a new transaction for `plan`.
  virtual NetworkTransactionStart begin(const Context& ctx, const IPPlan& plan) = 0;
};

// Writes the journal to disk; normally DurableNetwork::persist.
using JournalSave = std::function<Status(const NetworkJournal& journal)>;

class DurableNetwork final : public IPNetwork,
                             public IPNetworkTransaction,
                             public ProtectionReport {
 public:
  NetworkTransactionStart begin(const Context& ctx, const IPPlan& plan) override;
  Status block(const Context& ctx) override;
  Status configure(const Context& ctx, const IPPlan& plan) override;
  Status release(const Context& ctx) override;
  Status restore(const Context& ctx) override;

  // At service start: when a journal is pending, puts the blocked form up
  // again and undoes its changes; the transaction comes back whenever a
  // journal was pending, with the restore's result.
  NetworkTransactionStart recover(const Context& ctx);
  // Releases the state-directory lock; every later operation is refused.
  Status close();
  // The journal held now: at service start, the one an earlier run left
  // (a recovery is pending); none when there is no journal.
  [[nodiscard]] std::optional<NetworkJournal> pendingJournal() const;
  // Read without the lock.
  [[nodiscard]] bool protectionConfirmed() const override { return protected_.load(); }

  // Writes `journal` as network.json: checked, encoded, then replaced in one
  // step (a ".network-<random>.tmp" file flushed and moved over it).
  Status persist(const NetworkJournal& journal) const;
  // Replaces the journal writer: tests fail or interrupt it.
  void setSave(JournalSave save);

 private:
  friend Result<std::unique_ptr<DurableNetwork>> newDurableNetwork(
      const std::filesystem::path& dir, std::shared_ptr<NetworkPlatform> platform);
  DurableNetwork(std::filesystem::path dir, UpdateLock lock,
                 std::shared_ptr<NetworkPlatform> platform, std::optional<NetworkJournal> journal);

  Status refuseUnlessOpen(std::string_view operation) const;
  // Saves `journal`; a failure poisons the transaction.
  Status saveJournal(const NetworkJournal& journal);
  // Whether network.json may be on disk (an error looking counts as yes).
  bool journalFileMayExist() const;
  Status protect(const Context& ctx, const IPPlan& plan, ProtectionForm form);
  // Restore from its protect step on; the lock is held.
  Status restoreLocked(const Context& ctx);

  mutable std::mutex mu_;
  std::filesystem::path dir_;
  std::optional<UpdateLock> lock_;
  std::shared_ptr<NetworkPlatform> platform_;
  std::optional<NetworkJournal> journal_;
  bool poisoned_ = false;
  std::atomic<bool> protected_{false};
  JournalSave save_;
};

// Opens the transaction on the state directory `dir` (absolute, a directory
// and not a link to one): takes the directory's update.lock for the object's
// life and loads a pending journal. A `dir` that is not absolute, or no
// platform: Code::Config. Another holder of the lock: Code::NetworkRecovery
// joined with Code::UpdateBusy. A network.json that is a link, not a regular
// file, larger than 1 MiB, damaged or not valid: Code::NetworkRecovery, and
// the lock is released again.
Result<std::unique_ptr<DurableNetwork>> newDurableNetwork(
    const std::filesystem::path& dir, std::shared_ptr<NetworkPlatform> platform);

}  // namespace veraro
