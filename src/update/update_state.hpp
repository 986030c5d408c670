#pragma once

// The update phases with their words and the texts the settings page shows,
// the installation observation, and the persisted update state
// `update-state.json` with its strict reading and compact writing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "update/release.hpp"

namespace veraro {

enum class UpdatePhase : std::uint8_t {
  Idle,
  Checking,
  Latest,
  NoRelease,
  Available,
  Downloading,
  Installing,
  Installed,
  RestartRequired,
  NeedsRecovery,
  NotInstalled,
  CheckFailed,
  DownloadFailed,
  UpdateBusy,  // never persisted
};

// "idle", "checking", ..., "update_busy".
std::string_view phaseWord(UpdatePhase phase);
// The phase of a persisted word; update_busy and unknown words give none.
std::optional<UpdatePhase> persistedPhase(std::string_view word);
// What the settings page shows for the phase ("尚未检查", ...).
std::string_view phaseText(UpdatePhase phase);
// What the settings page shows for a phase word; empty for an unknown word.
std::string_view phaseTextOfWord(std::string_view word);

// What is installed and since which boot.
struct InstallationObservation {
  std::string version;  // empty: the product is not installed
  std::string boot_id;  // the last boot time in UTC, round-trip form

  friend bool operator==(const InstallationObservation&, const InstallationObservation&) = default;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("version", &InstallationObservation::version),
                      json::field("boot_id", &InstallationObservation::boot_id));
};

// boot_id of 1 to 128 characters and a version that is empty or valid.
bool validObservation(const InstallationObservation& observation);

inline constexpr std::size_t kUpdateStateLimit = 16384;
inline constexpr std::string_view kUpdateStateFile = "update-state.json";

struct UpdateState {
  std::string phase = "idle";
  std::string version;
  std::uint64_t highest_sequence = 0;
  Time last_check;
  std::string target_version;
  std::string target_sha256;
  std::string target_package;
  bool restart_required = false;
  std::optional<SignedRelease> pending_release;
  std::optional<InstallationObservation> before_install;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("phase", &UpdateState::phase), json::field("version", &UpdateState::version),
      json::field("highest_sequence", &UpdateState::highest_sequence),
      json::field("last_check", &UpdateState::last_check),
      json::field("target_version", &UpdateState::target_version, json::OmitEmpty),
      json::field("target_sha256", &UpdateState::target_sha256, json::OmitEmpty),
      json::field("target_package", &UpdateState::target_package, json::OmitEmpty),
      json::field("restart_required", &UpdateState::restart_required),
      json::field("pending_release", &UpdateState::pending_release, json::OmitEmpty),
      json::field("before_install", &UpdateState::before_install, json::OmitEmpty));

  // Clears the target, the pending release and the observation.
  void clearTarget();
};

// The stored form: compact JSON in declared order.
std::string encodeUpdateState(const UpdateState& state);
// Strict JSON within kUpdateStateLimit; every failure is Code::Recovery.
Result<UpdateState> decodeUpdateState(std::string_view text);

}  // namespace veraro
