/*
 * Drives one user's update through check, install and recover. Each of these runs as an Operation,
 * which takes the update directory's lock file and reloads update-state.json before it changes
 * anything. The shared fields (state_, phase_, offered_, busy_, progress_) are guarded by mu_.
 * That mutex is held only for short steps, so status() can read the fields while gateway, download
 * and installer calls run unlocked; busy_ marks that such unlocked work is in flight. Any phase
 * that must outlive a crash is written through saveLocked before the risky step. A stored
 * Installing phase therefore loads as NeedsRecovery, and recover() settles it by comparing a fresh
 * installer observation with the one taken before the install.
 */
#include "update/updater.hpp"

#include <openssl/evp.h>

#include <array>
#include <utility>

#include "base/build_params.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/openssl_ptr.hpp"
#include "update/package_file.hpp"

namespace veraro {
namespace {

// Upper bound for one installer observation; observeBounded wraps the caller's context with it.
constexpr std::chrono::seconds kObserveBound{10};
// How far the clock may sit behind the last check before check() rejects it: with last_check at
// t=100 s, a now of 96 s passes (96+5 is not below 100), while 94 s fails (99 < 100).
constexpr std::chrono::seconds kClockSlack{5};
constexpr std::string_view kStateTempPrefix = ".update-state-";
// Each install downloads into a fresh private directory under dir_ whose name starts with this
// prefix.
constexpr std::string_view kPackageDirPrefix = "package-";

// Phases in which an install may have started without its result being saved. A load turns them
// into NeedsRecovery, and install() keeps the package directory while the phase is one of them.
bool interruptedPhase(UpdatePhase phase) {
  return phase == UpdatePhase::Installing || phase == UpdatePhase::NeedsRecovery ||
         phase == UpdatePhase::RestartRequired;
}

// True only when compareVersion gives an order and a is strictly newer; versions that do not
// compare count as not higher.
bool higher(std::string_view a, std::string_view b) {
  const auto order = compareVersion(a, b);
  return order && *order > 0;
}

Error recoveryError(std::string what, Error cause) {
  return Error(Code::Recovery, std::move(what)).wrap(std::move(cause));
}

}  // namespace

// Holds the lock file for one operation: released and `transaction`
// cleared on every way out.
class Updater::Operation {
 public:
  explicit Operation(Updater& updater) : updater_(updater) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  // Ends the operation only when begin() succeeded. beginOperationLocked fails while another
  // transaction is open, and without begun_ this destructor would release that other operation's
  // lock.
  ~Operation() {
    if (begun_) {
      updater_.endOperation();
    }
  }
  // Takes mu_ itself, so the caller must not hold it.
  Status begin() {
    std::lock_guard lock(updater_.mu_);
    auto begun = updater_.beginOperationLocked();
    begun_ = begun.has_value();
    return begun;
  }

 private:
  Updater& updater_;
  bool begun_ = false;
};

// What the gateway actually streamed; install() compares both fields with the release metadata.
struct Updater::Downloaded {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// config_ is a value copy of the gateway's config, taken once; create() has already checked that
// gateway is non-null.
Updater::Updater(std::shared_ptr<UpdateGateway> gateway, std::filesystem::path directory,
                 std::shared_ptr<PackageInstaller> installer, UpdaterOptions options)
    : gateway_(std::move(gateway)),
      config_(gateway_->config()),
      dir_(std::move(directory)),
      installer_(std::move(installer)),
      options_(std::move(options)) {}

Updater::~Updater() = default;

// The directory is created and checked before locking. The updater is built before the lock
// attempt so that a busy lock can still return a usable updater in phase UpdateBusy.
Result<std::unique_ptr<Updater>> Updater::create(std::shared_ptr<UpdateGateway> gateway,
                                                 const std::filesystem::path& directory,
                                                 std::shared_ptr<PackageInstaller> installer,
                                                 UpdaterOptions options) {
  if (!gateway) {
    return fail(Code::Config, "updater: no gateway client");
  }
  if (!options.clock) {
    options.clock = systemClock();
  }
  if (!isValidVersion(gateway->config().installed_version)) {
    return fail(Code::Trust, "installed_version is not a valid version");
  }
  if (directory.empty() || !directory.is_absolute()) {
    return fail(Code::Config, "the update directory must be an absolute path");
  }
  if (auto made = createPrivateDirectories(directory); !made) {
    return fail(Error(Code::Config, "create the update directory").wrap(made.error()));
  }
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at the path fails the directory check.
  const auto kind = std::filesystem::symlink_status(directory, ec);
  if (ec || kind.type() != std::filesystem::file_type::directory) {
    return fail(Code::Config, "the update directory is not a directory: " + pathText(directory));
  }

  std::unique_ptr<Updater> updater(
      new Updater(std::move(gateway), directory, std::move(installer), std::move(options)));
  // The baseline that loadCommittedLocked compares the stored file against.
  updater->state_.version = updater->config_.installed_version;
  updater->state_.highest_sequence = updater->config_.installed_sequence;

  // The lock is local and is released when create() returns; each later operation takes it again.
  auto lock = lockUpdateDirectory(directory);
  if (!lock) {
    if (lock.error().is(Code::UpdateBusy)) {
      updater->phase_ = UpdatePhase::UpdateBusy;
      return updater;
    }
    return fail(lock.error());
  }
  // No other thread can reach the object yet, but loadCommittedLocked expects mu_ held.
  std::lock_guard guard(updater->mu_);
  if (auto loaded = updater->loadCommittedLocked(); !loaded) {
    return fail(loaded.error());
  }
  return updater;
}

// Caller holds mu_. stateKnown_ is set only after a durable write, and the after_save hook sees
// the phase just saved.
Status Updater::saveLocked() {
  state_.phase = std::string(phaseWord(phase_));
  const std::string bytes = encodeUpdateState(state_);
  ReplaceOptions replace;
  replace.temp_prefix = kStateTempPrefix;
  auto replaced = replaceFile(dir_ / kUpdateStateFile, bytes, replace);
  if (!replaced) {
    return fail(recoveryError("save update-state.json", replaced.error()));
  }
  // A replacement that happened but is not durable counts as a failure, since a crash could still
  // lose it.
  if (!replaced->durable()) {
    return fail(recoveryError("save update-state.json", *replaced->not_durable));
  }
  stateKnown_ = true;
  if (options_.after_save) {
    options_.after_save(phase_);
  }
  return {};
}

// A missing file is accepted only before any state was known; once this process has written it,
// its absence is a Recovery error. For example, with installed_sequence 7 a stored
// highest_sequence of 6 fails with Trust.
Status Updater::loadCommittedLocked() {
  const auto path = dir_ / kUpdateStateFile;
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(path, ec);
  if (kind.type() == std::filesystem::file_type::not_found) {
    if (stateKnown_) {
      return fail(Code::Recovery, "update-state.json disappeared after it was written");
    }
    return {};
  }
  if (ec || kind.type() != std::filesystem::file_type::regular) {
    return fail(Code::Recovery, "update-state.json is not a regular file");
  }
  auto text = readFileLimited(path, kUpdateStateLimit);
  if (!text) {
    return fail(recoveryError("read update-state.json", text.error()));
  }
  auto stored = decodeUpdateState(*text);
  if (!stored) {
    return fail(stored.error());
  }
  if (!isValidVersion(stored->version)) {
    return fail(Code::Trust, "update-state.json: malformed version");
  }
  if (stored->highest_sequence < config_.installed_sequence ||
      stored->highest_sequence < state_.highest_sequence) {
    return fail(Code::Trust, "update-state.json: the release sequence went backwards");
  }
  const auto storedPhase = persistedPhase(stored->phase);
  if (!storedPhase) {
    return fail(Code::Recovery, "update-state.json: unknown phase");
  }
  const bool interrupted = interruptedPhase(*storedPhase);
  // Interrupted phases load as NeedsRecovery, whatever was stored.
  UpdatePhase phase = interrupted ? UpdatePhase::NeedsRecovery : *storedPhase;

  const bool firstLoad = !stateKnown_;
  const bool coreVersion = config_.installed_version == build::kCoreVersion;
  const int order = *compareVersion(stored->version, state_.version);
  // A stored version below the in-memory one is accepted only on the first load, while the
  // configured version equals the build's core version, and with no target, pending release or
  // before-install observation. For example, stored 2.1.0 and a client reinstalled as 2.0.0
  // restarts at 2.0.0 and Idle.
  if (order < 0) {
    const bool clean = !interrupted && !stored->restart_required &&
                       stored->target_version.empty() && stored->target_sha256.empty() &&
                       stored->target_package.empty() && !stored->pending_release &&
                       !stored->before_install;
    if (!firstLoad || !coreVersion || !clean) {
      return fail(Code::Trust, "update-state.json: the installed version went backwards");
    }
    // The client was reinstalled at its own version: start over from it,
    // keeping the sequence and the last check.
    const UpdateState held = state_;
    // If the save fails, the pre-load state and phase are restored, so no half-applied reset stays
    // in memory.
    const UpdatePhase heldPhase = phase_;
    state_ = std::move(*stored);
    state_.version = build::kCoreVersion;
    phase_ = UpdatePhase::Idle;
    if (auto saved = saveLocked(); !saved) {
      state_ = held;
      phase_ = heldPhase;
      return saved;
    }
  } else {
    // Later loads accept a higher stored version, as after an install by this process; only the
    // first load against the core build rejects it.
    if (order > 0 && firstLoad && coreVersion) {
      return fail(Code::Trust, "update-state.json: a version above the running client");
    }
    state_ = std::move(*stored);
    phase_ = phase;
  }
  stateKnown_ = true;
  // Re-checks a kept offer against the reloaded state. It is dropped unless the phase is still
  // Available, the offer is newer, and it verifies with the possibly higher sequence and the
  // current time.
  if (offered_) {
    const bool keep =
        phase_ == UpdatePhase::Available && higher(offered_->metadata.version, state_.version) &&
        verifyRelease(state_.highest_sequence, options_.clock->nowTime(), *offered_, config_);
    if (!keep) {
      offered_.reset();
    }
  }
  return {};
}

// Caller holds mu_. State is reloaded under the lock file so that changes by another process since
// the last operation are seen. lock_ is stored only after a successful load.
Status Updater::beginOperationLocked() {
  if (busy_ || transaction_) {
    return fail(Code::Denied, "another update operation runs");
  }
  auto lock = lockUpdateDirectory(dir_);
  if (!lock) {
    if (lock.error().is(Code::UpdateBusy)) {
      phase_ = UpdatePhase::UpdateBusy;
      offered_.reset();
    }
    return fail(lock.error());
  }
  if (auto loaded = loadCommittedLocked(); !loaded) {
    phase_ = UpdatePhase::NeedsRecovery;
    offered_.reset();
    // Returning here destroys the local lock, so a failed begin holds nothing.
    return loaded;  // the lock file closes here
  }
  lock_ = std::move(*lock);
  transaction_ = true;
  return {};
}

// Takes mu_ itself; it runs from Operation's destructor after the method's own guards are gone.
void Updater::endOperation() {
  std::lock_guard lock(mu_);
  lock_.reset();
  transaction_ = false;
}

UpdateStatus Updater::status() const {
  std::lock_guard lock(mu_);
  UpdateStatus status;
  status.phase = phase_;
  status.progress = progress_;
  status.restart_required = state_.restart_required;
  if (offered_) {
    status.version = offered_->metadata.version;
  } else if (state_.pending_release) {
    status.version = state_.target_version;
  }
  // Nothing is offered as available while an operation is in flight or an install awaits recovery.
  status.available = offered_ && higher(offered_->metadata.version, state_.version) && !busy_ &&
                     phase_ != UpdatePhase::NeedsRecovery;
  return status;
}

Status Updater::check(const Context& ctx) {
  Operation operation(*this);
  if (auto begun = operation.begin(); !begun) {
    return begun;
  }
  UpdateState state;
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      return fail(Code::Denied, "another update operation runs");
    }
    // Refuses while an earlier install is unresolved.
    if (phase_ == UpdatePhase::NeedsRecovery || phase_ == UpdatePhase::RestartRequired) {
      return fail(Code::Recovery, "the last install must be confirmed first");
    }
    busy_ = true;
    // The old offer is dropped before the network call, so status() shows none during the check.
    offered_.reset();
    phase_ = UpdatePhase::Checking;
    // This copy is used while mu_ is released.
    state = state_;
  }
  // Resets busy_ on every return after this point.
  struct ClearBusy {
    Updater& u;
    ~ClearBusy() {
      std::lock_guard lock(u.mu_);
      u.busy_ = false;
    }
  } clearBusy{*this};

  auto reply = gateway_->fetchRelease(ctx);
  const Time now = options_.clock->nowTime();
  Status verdict;
  // The clock check applies only when the gateway answered or reported NoRelease; other gateway
  // errors fail later anyway.
  if (reply || reply.error().is(Code::NoRelease)) {
    if (!state.last_check.isZero() && now.toSystem() + kClockSlack < state.last_check.toSystem()) {
      verdict = fail(Code::Trust, "the clock went backwards since the last check");
    }
  }
  if (verdict && reply) {
    if (auto verified = verifyRelease(state.highest_sequence, now, *reply, config_); !verified) {
      verdict = verified;
    } else if (*compareVersion(reply->metadata.version, state.version) < 0) {
      verdict = fail(Code::Trust, "the published release is older than the installed version");
    }
  }

  // Declared last, so it is released before clearBusy and operation take mu_ again in their
  // destructors.
  std::lock_guard lock(mu_);
  // A NoRelease answer without a trust failure still records the check time.
  if (verdict && !reply && reply.error().is(Code::NoRelease)) {
    phase_ = UpdatePhase::NoRelease;
    state_.last_check = now.utc();
    if (auto saved = saveLocked(); !saved) {
      phase_ = UpdatePhase::NeedsRecovery;
      return saved;
    }
    return {};
  }
  if (!verdict || !reply) {
    phase_ = UpdatePhase::CheckFailed;
    // The trust verdict's error wins; otherwise the gateway's own error is returned.
    return fail(verdict ? reply.error() : verdict.error());
  }
  state_.highest_sequence = reply->metadata.sequence;
  state_.last_check = now.utc();
  phase_ = higher(reply->metadata.version, state_.version) ? UpdatePhase::Available
                                                           : UpdatePhase::Latest;
  // Saved before offered_ is set, so an offer exists only once its sequence is on disk.
  if (auto saved = saveLocked(); !saved) {
    phase_ = UpdatePhase::NeedsRecovery;
    return saved;
  }
  offered_ = std::move(*reply);
  return {};
}

// Sets the phase and hands the cause back for fail().
Error Updater::failDownload(Error cause) {
  std::lock_guard lock(mu_);
  phase_ = UpdatePhase::DownloadFailed;
  return cause;
}

Status Updater::failToRecovery(Error cause) {
  std::lock_guard lock(mu_);
  phase_ = UpdatePhase::NeedsRecovery;
  Error failure = Error(Code::Recovery, "the install's outcome is unknown").wrap(std::move(cause));
  // A failed save is wrapped into the same error, so both causes are reported.
  if (auto saved = saveLocked(); !saved) {
    failure = std::move(failure).wrap(saved.error());
  }
  return fail(std::move(failure));
}

Result<InstallationObservation> Updater::observeBounded(const Context& ctx) {
  const Context bounded = options_.clock->withTimeout(ctx, kObserveBound);
  auto observed = installer_->observe(bounded);
  if (!observed) {
    return fail(recoveryError("observe the installation", observed.error()));
  }
  if (!validObservation(*observed)) {
    return fail(Code::Recovery, "the installation observation is invalid");
  }
  return observed;
}

// Writes each block, feeds it to the hash and updates progress_ under mu_ for status().
Result<Updater::Downloaded> Updater::download(const Context& ctx, const SignedRelease& release,
                                              const std::filesystem::path& package) {
  auto file = PackageFile::createNew(package);
  if (!file) {
    return fail(recoveryError("create the package file", file.error()));
  }
  MdCtxPtr digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error::fromOpenSSL("SHA-256"));
  }
  const auto size = static_cast<std::uint64_t>(release.metadata.size);
  Downloaded result;
  auto sink = [&](std::span<const std::uint8_t> block) -> Status {
    if (auto written = file->write(block); !written) {
      return fail(recoveryError("write the package", written.error()));
    }
    EVP_DigestUpdate(digest.get(), block.data(), block.size());
    result.bytes += block.size();
    std::lock_guard lock(mu_);
    // 250 of 1000 bytes gives 0.25; the min caps the value at 1.
    progress_ = std::min(1.0, static_cast<double>(result.bytes) / static_cast<double>(size));
    return {};
  };
  // The limit passed is one byte above the announced size; an OverLimit end is rejected below.
  auto fetched = gateway_->download(ctx, release.metadata.sha256, size + 1, sink);
  if (!fetched) {
    return fail(fetched.error());
  }
  // The file is finished before the OverLimit check, so it is flushed on both paths.
  if (auto finished = file->finish(); !finished) {
    return fail(recoveryError("flush the package", finished.error()));
  }
  if (*fetched == DownloadEnd::OverLimit) {
    return fail(Code::Trust, "the package is longer than announced");
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int mdSize = 0;
  if (EVP_DigestFinal_ex(digest.get(), md.data(), &mdSize) != 1) {
    return fail(Error::fromOpenSSL("SHA-256"));
  }
  result.sha256 = hexEncode(std::span<const std::uint8_t>(md.data(), mdSize));
  return result;
}

// Order: verify the offer, download, match size and hash, re-verify, refetch and compare the
// release, observe, save Installing, run the installer, then save its outcome.
Status Updater::install(const Context& ctx) {
  Operation operation(*this);
  if (auto begun = operation.begin(); !begun) {
    return begun;
  }
  SignedRelease release;
  std::string installedVersion;
  {
    std::lock_guard lock(mu_);
    if (busy_ || !offered_ || phase_ != UpdatePhase::Available || !installer_) {
      return fail(Code::Denied, "no release can be installed now");
    }
    if (auto verified =
            verifyRelease(state_.highest_sequence, options_.clock->nowTime(), *offered_, config_);
        !verified) {
      return verified;
    }
    busy_ = true;
    progress_ = 0;
    phase_ = UpdatePhase::Downloading;
    release = *offered_;
    installedVersion = state_.version;
  }
  struct ClearBusy {
    Updater& u;
    ~ClearBusy() {
      std::lock_guard lock(u.mu_);
      u.busy_ = false;
    }
  } clearBusy{*this};

  auto temp = createPrivateTempDirectory(dir_, kPackageDirPrefix);
  if (!temp) {
    return fail(failDownload(recoveryError("create the package directory", temp.error())));
  }
  // The package is named after the expected hash.
  const auto package = *temp / (release.metadata.sha256 + ".msi");
  // The package stays only while the install's outcome is open.
  struct RemovePackage {
    Updater& u;
    std::filesystem::path dir;
    // Reads the phase under mu_ at scope exit; the guard taken near the end of install() is
    // destroyed first, so this lock does not deadlock.
    ~RemovePackage() {
      UpdatePhase phase;
      {
        std::lock_guard lock(u.mu_);
        phase = u.phase_;
      }
      if (!interruptedPhase(phase)) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    }
  } removePackage{*this, *temp};

  auto downloaded = download(ctx, release, package);
  if (!downloaded) {
    return fail(failDownload(downloaded.error()));
  }
  if (downloaded->bytes != static_cast<std::uint64_t>(release.metadata.size) ||
      downloaded->sha256 != release.metadata.sha256) {
    return fail(failDownload(Error(Code::Trust, "the package is not the published one")));
  }
  std::uint64_t minimum = 0;
  {
    std::lock_guard lock(mu_);
    minimum = state_.highest_sequence;
  }
  // verifyRelease takes the current time, so a release that was valid when offered can fail here
  // after a long download.
  if (auto verified = verifyRelease(minimum, options_.clock->nowTime(), release, config_);
      !verified) {
    return fail(failDownload(verified.error()));
  }
  auto again = gateway_->fetchRelease(ctx);
  if (!again) {
    return fail(failDownload(again.error()));
  }
  // A release replaced at the gateway during the download is not installed.
  if (!sameRelease(*again, release)) {
    return fail(
        failDownload(Error(Code::Trust, "the published release changed during the download")));
  }

  std::optional<InstallationObservation> before;
  if (installer_->canObserve()) {
    auto observed = observeBounded(ctx);
    if (!observed) {
      return fail(failDownload(observed.error()));
    }
    // An empty observed version is accepted; any other must equal the version the updater believes
    // installed.
    if (!observed->version.empty() && observed->version != installedVersion) {
      return fail(
          failDownload(Error(Code::Trust, "the installed version differs from the updater's")));
    }
    before = std::move(*observed);
  }

  {
    // Target, release and before-observation are saved before the installer runs, so a crash here
    // reloads as NeedsRecovery with everything recover() needs.
    std::lock_guard lock(mu_);
    phase_ = UpdatePhase::Installing;
    state_.target_version = release.metadata.version;
    state_.target_sha256 = release.metadata.sha256;
    state_.target_package = pathText(package);
    state_.pending_release = release;
    state_.before_install = before;
    if (auto saved = saveLocked(); !saved) {
      phase_ = UpdatePhase::NeedsRecovery;
      (void)saveLocked();
      return saved;
    }
  }

  auto outcome = installer_->install(ctx, package, release.metadata);
  if (!outcome) {
    // The installer failed, so the install's outcome is unknown and the phase moves to
    // NeedsRecovery.
    return failToRecovery(outcome.error());
  }

  std::lock_guard lock(mu_);
  // RestartRequired keeps the target for recover(); otherwise the version advances and the target
  // is cleared.
  state_.restart_required = *outcome == InstallOutcome::RestartRequired;
  if (state_.restart_required) {
    phase_ = UpdatePhase::RestartRequired;
  } else {
    phase_ = UpdatePhase::Installed;
    state_.version = state_.target_version;
    state_.clearTarget();
  }
  offered_.reset();
  if (auto saved = saveLocked(); !saved) {
    phase_ = UpdatePhase::NeedsRecovery;
    return saved;
  }
  return {};
}

Status Updater::recover(const Context& ctx) {
  Operation operation(*this);
  if (auto begun = operation.begin(); !begun) {
    return begun;
  }
  UpdateState state;
  {
    std::lock_guard lock(mu_);
    if (busy_) {
      return fail(Code::Denied, "another update operation runs");
    }
    // Success with nothing to do outside those two phases.
    if (phase_ != UpdatePhase::NeedsRecovery && phase_ != UpdatePhase::RestartRequired) {
      return {};
    }
    if (!installer_ || !installer_->canObserve() || !state_.pending_release ||
        !state_.before_install || !validObservation(*state_.before_install)) {
      return fail(Code::Recovery, "nothing to confirm the install with");
    }
    const SignedRelease& pending = *state_.pending_release;
    if (auto verified =
            verifyRelease(state_.highest_sequence, options_.clock->nowTime(), pending, config_);
        !verified) {
      return verified;
    }
    // The stored target must match its signed release and still be newer than the recorded
    // version.
    if (state_.target_version != pending.metadata.version ||
        state_.target_sha256 != pending.metadata.sha256 ||
        !higher(state_.target_version, state_.version)) {
      return fail(Code::Trust, "the stored target does not match its release");
    }
    busy_ = true;
    state = state_;
  }
  struct ClearBusy {
    Updater& u;
    ~ClearBusy() {
      std::lock_guard lock(u.mu_);
      u.busy_ = false;
    }
  } clearBusy{*this};

  auto observed = observeBounded(ctx);
  if (!observed) {
    return fail(observed.error());
  }

  std::lock_guard lock(mu_);
  const UpdateState held = state_;
  const UpdatePhase heldPhase = phase_;
  const InstallationObservation& before = *state_.before_install;
  // Same boot with the old or new version means the install is not yet in effect. After a reboot,
  // the new version means Installed and the old one NotInstalled. For example, before: boot A at
  // 2.0.0, target 2.1.0; observing boot B at 2.1.0 gives Installed.
  const bool sameBoot = observed->boot_id == before.boot_id;
  const bool isTarget = observed->version == state_.target_version;
  const bool isBefore = observed->version == before.version;
  if (sameBoot && (isTarget || isBefore)) {
    phase_ = UpdatePhase::RestartRequired;
    state_.restart_required = true;
  } else if (!sameBoot && isTarget) {
    phase_ = UpdatePhase::Installed;
    state_.version = state_.target_version;
    state_.restart_required = false;
    state_.clearTarget();
  } else if (!sameBoot && isBefore) {
    phase_ = UpdatePhase::NotInstalled;
    state_.restart_required = false;
    state_.clearTarget();
  } else {
    // Any other version leaves state and phase unchanged.
    return fail(Code::Recovery, "the installed version is neither the old nor the new one");
  }
  if (auto saved = saveLocked(); !saved) {
    // Memory returns to what the file still holds.
    state_ = held;
    phase_ = UpdatePhase::NeedsRecovery;
    (void)heldPhase;
    return fail(Error(Code::Recovery, "save the recovery's outcome").wrap(saved.error()));
  }
  offered_.reset();
  return {};
}

}  // namespace veraro
