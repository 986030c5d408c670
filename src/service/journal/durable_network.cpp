#include "service/journal/durable_network.hpp"

#include <system_error>
#include <utility>

#ifdef VERARO_TEST_HOOKS
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#endif

#include "base/files.hpp"
#include "service/journal/journal_files.hpp"

namespace veraro {

namespace {

Error networkError(std::string detail) {
  return Error(Code::NetworkRecovery, "durable network: " + std::move(detail));
}

std::unexpected<Error> refuse(std::string_view operation, std::string_view why) {
  return fail(networkError(std::string(operation) + ": " + std::string(why)));
}

std::unexpected<Error> failJoined(std::string_view step, Error cause) {
  return fail(networkError(std::string(step)).wrap(std::move(cause)));
}

#ifdef VERARO_TEST_HOOKS
// Test builds only: with VERARO_TEST_EXIT_AFTER_JOURNAL_WRITE=k the process
// ends at once, as a crash would (no unwinding, no cleanup), right after its
// k-th journal write, so the crash tests find the journal and the machine
// exactly as a crash at that point leaves them.
inline constexpr int kTestHookExitCode = 86;

void afterJournalWrite() {
  static std::atomic<unsigned> written{0};
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program changes its environment.
  const char* setting = std::getenv("VERARO_TEST_EXIT_AFTER_JOURNAL_WRITE");
  const std::string_view text = setting == nullptr ? std::string_view() : setting;
  unsigned limit = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), limit).ec != std::errc{}) {
    return;
  }
  if (written.fetch_add(1) + 1 == limit) {
    // Only a note for whoever reads the test's output; the exit follows either way.
    (void)std::fprintf(stderr, "test hook: exit after journal write %u\n", limit);
    std::_Exit(kTestHookExitCode);
  }
}
#else
void afterJournalWrite() {}
#endif

}  // namespace

Result<std::unique_ptr<DurableNetwork>> newDurableNetwork(
    const std::filesystem::path& dir, std::shared_ptr<NetworkPlatform> platform) {
  if (!dir.is_absolute()) {
    return fail(
        Error(Code::Config, "durable network: state directory not absolute: " + pathText(dir)));
  }
  if (!platform) {
    return fail(Error(Code::Config, "durable network: no network platform"));
  }
  if (auto checked = checkStateDirectory(dir); !checked) {
    return fail(checked.error());
  }
  auto lock = lockUpdateDirectory(dir);
  if (!lock) {
    return failJoined("state directory lock", lock.error());
  }
  // On every refusal below the lock is released as `lock` goes away.
  const std::filesystem::path path = dir / kNetworkJournalName;
  auto text = readJournalFile(path, kNetworkJournalLimit);
  if (!text) {
    return fail(text.error());
  }
  std::optional<NetworkJournal> journal;
  if (text->has_value()) {
    auto decoded = decodeNetworkJournal(**text);
    if (!decoded) {
      return fail(networkError("journal " + pathText(path)).wrap(decoded.error()));
    }
    journal = std::move(*decoded);
  }
  return std::unique_ptr<DurableNetwork>(
      new DurableNetwork(dir, std::move(*lock), std::move(platform), std::move(journal)));
}

DurableNetwork::DurableNetwork(std::filesystem::path dir, UpdateLock lock,
                               std::shared_ptr<NetworkPlatform> platform,
                               std::optional<NetworkJournal> journal)
    : dir_(std::move(dir)),
      lock_(std::move(lock)),
      platform_(std::move(platform)),
      journal_(std::move(journal)),
      save_([this](const NetworkJournal& next) { return persist(next); }) {}

void DurableNetwork::setSave(JournalSave save) {
  std::lock_guard guard(mu_);
  save_ = std::move(save);
}

Status DurableNetwork::persist(const NetworkJournal& journal) const {
  auto text = encodeNetworkJournal(journal);
  if (!text) {
    return fail(text.error());
  }
  ReplaceOptions options;
  options.temp_prefix = ".network-";
  auto replaced = replaceFile(dir_ / kNetworkJournalName, *text, options);
  if (!replaced) {
    return fail(networkError("write journal").wrap(replaced.error()));
  }
  // A journal whose new name may not survive a power loss may come back with
  // an older `pending` that misses a change: not saved.
  if (!replaced->durable()) {
    return fail(networkError("write journal").wrap(*replaced->not_durable));
  }
  afterJournalWrite();
  return {};
}

Status DurableNetwork::refuseUnlessOpen(std::string_view operation) const {
  if (!lock_) {
    return refuse(operation, "closed");
  }
  return {};
}

Status DurableNetwork::saveJournal(const NetworkJournal& journal) {
  if (auto saved = save_(journal); !saved) {
    // The file no longer describes the machine.
    poisoned_ = true;
    return failJoined("save journal", saved.error());
  }
  return {};
}

bool DurableNetwork::journalFileMayExist() const {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(dir_ / kNetworkJournalName, error);
  if (error) {
    return error != std::errc::no_such_file_or_directory;
  }
  // Something that is no file (a directory in the way) is no journal.
  return status.type() == std::filesystem::file_type::regular ||
         status.type() == std::filesystem::file_type::symlink;
}

Status DurableNetwork::protect(const Context& ctx, const IPPlan& plan, ProtectionForm form) {
  auto protected_now = platform_->protect(ctx, plan, form);
  protected_.store(protected_now.has_value());
  return protected_now;
}

NetworkTransactionStart DurableNetwork::begin(const Context& ctx, const IPPlan& plan) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("begin"); !open) {
    return {nullptr, open};
  }
  if (poisoned_) {
    return {nullptr, refuse("begin", "a journal write failed")};
  }
  if (journal_) {
    return {nullptr, refuse("begin", "a journal is pending")};
  }
  NetworkJournal journal;
  journal.plan = plan;
  if (auto saved = save_(journal); !saved) {
    // Nothing has been changed yet. Only a journal that did reach the disk
    // (a rename that may not last) leaves a file that no longer describes
    // the machine; without one, the next begin may simply try again.
    if (journalFileMayExist()) {
      poisoned_ = true;
    }
    return {nullptr, failJoined("save journal", saved.error())};
  }
  journal_ = std::move(journal);
  if (auto blocked = protect(ctx, plan, ProtectionForm::Blocked); !blocked) {
    // The journal stays, so that the caller can still restore and release.
    return {this, failJoined("protect", blocked.error())};
  }
  return {this, {}};
}

Status DurableNetwork::configure(const Context& ctx, const IPPlan& plan) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("configure"); !open) {
    return open;
  }
  if (poisoned_) {
    return refuse("configure", "a journal write failed");
  }
  if (!journal_) {
    return refuse("configure", "no transaction");
  }
  if (!journal_->restored) {
    return refuse("configure", "changes of an earlier configuration are in effect");
  }
  const IPPlan& recorded = journal_->plan;
  if (plan.interface_info != recorded.interface_info || plan.peer != recorded.peer ||
      plan.peer_port != recorded.peer_port) {
    return refuse("configure", "the plan is for another adapter or gateway");
  }
  auto changes = platform_->plan(ctx, plan);
  if (!changes) {
    return failJoined("plan", changes.error());
  }
  NetworkJournal journal;
  journal.plan = plan;
  journal.changes = std::move(*changes);
  journal.pending = 0;
  journal.restored = false;
  if (auto saved = saveJournal(journal); !saved) {
    return saved;
  }
  journal_ = std::move(journal);
  for (std::size_t i = 0; i < journal_->changes.size(); ++i) {
    if (auto ended = ctx.err()) {
      return fail(*ended);
    }
    // Counted before it is applied: a crash in the middle leaves it pending.
    journal_->pending = static_cast<std::int64_t>(i + 1);
    if (auto saved = saveJournal(*journal_); !saved) {
      return saved;
    }
    if (auto applied = platform_->apply(ctx, journal_->changes[i]); !applied) {
      return failJoined("apply change " + std::to_string(i + 1), applied.error());
    }
  }
  if (auto opened = protect(ctx, plan, ProtectionForm::Tunnel); !opened) {
    return failJoined("protect", opened.error());
  }
  return {};
}

Status DurableNetwork::block(const Context& ctx) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("block"); !open) {
    return open;
  }
  if (!journal_) {
    return refuse("block", "no transaction");
  }
  if (auto blocked = protect(ctx, journal_->plan, ProtectionForm::Blocked); !blocked) {
    return failJoined("protect", blocked.error());
  }
  return {};
}

Status DurableNetwork::restore(const Context& ctx) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("restore"); !open) {
    return open;
  }
  if (!journal_) {
    return refuse("restore", "no transaction");
  }
  return restoreLocked(ctx);
}

Status DurableNetwork::restoreLocked(const Context& ctx) {
  if (auto blocked = protect(ctx, journal_->plan, ProtectionForm::Blocked); !blocked) {
    return failJoined("protect", blocked.error());
  }
  while (journal_->pending > 0) {
    const auto position = static_cast<std::size_t>(journal_->pending);
    if (auto undone = platform_->undo(ctx, journal_->changes[position - 1]); !undone) {
      return failJoined("undo change " + std::to_string(position), undone.error());
    }
    journal_->pending -= 1;
    if (auto saved = saveJournal(*journal_); !saved) {
      return saved;
    }
  }
  journal_->restored = true;
  if (auto saved = saveJournal(*journal_); !saved) {
    return saved;
  }
  // The journal on disk has been rewritten and matches the machine again.
  poisoned_ = false;
  return {};
}

Status DurableNetwork::release(const Context& ctx) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("release"); !open) {
    return open;
  }
  if (poisoned_) {
    return refuse("release", "a journal write failed");
  }
  if (!journal_) {
    return refuse("release", "no transaction");
  }
  if (!journal_->restored || journal_->pending != 0) {
    return refuse("release", "changes are in effect");
  }
  if (auto released = platform_->release(ctx, journal_->plan); !released) {
    return failJoined("release protection", released.error());
  }
  protected_.store(false);
  const std::filesystem::path path = dir_ / kNetworkJournalName;
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed && removed != std::errc::no_such_file_or_directory) {
    // The protection is gone but the journal stays: a repeated disconnect
    // blocks, restores and releases again.
    return failJoined("delete journal " + pathText(path),
                      Error::plain("remove: " + removed.message()));
  }
  journal_.reset();
  return {};
}

NetworkTransactionStart DurableNetwork::recover(const Context& ctx) {
  std::lock_guard guard(mu_);
  if (auto open = refuseUnlessOpen("recover"); !open) {
    return {nullptr, open};
  }
  if (poisoned_) {
    return {nullptr, refuse("recover", "a journal write failed")};
  }
  if (!journal_) {
    return {nullptr, {}};
  }
  if (auto blocked = protect(ctx, journal_->plan, ProtectionForm::Blocked); !blocked) {
    return {nullptr, failJoined("protect", blocked.error())};
  }
  return {this, restoreLocked(ctx)};
}

std::optional<NetworkJournal> DurableNetwork::pendingJournal() const {
  std::lock_guard guard(mu_);
  return journal_;
}

Status DurableNetwork::close() {
  std::lock_guard guard(mu_);
  lock_.reset();
  return {};
}

}  // namespace veraro
