/*
 * Maps each UpdatePhase to its persisted word and settings-page text through one table indexed by
 * the enum value. It also checks installation observations and reads and writes update-state.json
 * through the JSON field lists declared with UpdateState.
 */
#include "update/update_state.hpp"

#include <array>

namespace veraro {
namespace {

struct PhaseRow {
  UpdatePhase phase;
  std::string_view word;
  std::string_view text;
};

// In the order of UpdatePhase.
constexpr std::array<PhaseRow, 14> kPhases{{
    {UpdatePhase::Idle, "idle", "尚未检查"},
    {UpdatePhase::Checking, "checking", "正在检查"},
    {UpdatePhase::Latest, "latest", "当前已是最新"},
    {UpdatePhase::NoRelease, "no_release", "当前无可用更新"},
    {UpdatePhase::Available, "available", "发现新版本"},
    {UpdatePhase::Downloading, "downloading", "正在下载"},
    {UpdatePhase::Installing, "installing", "正在安装"},
    {UpdatePhase::Installed, "installed", "已安装"},
    {UpdatePhase::RestartRequired, "restart_required", "重启电脑后核实更新"},
    {UpdatePhase::NeedsRecovery, "needs_recovery", "更新结果待确认"},
    {UpdatePhase::NotInstalled, "not_installed", "更新未完成，可重新检查"},
    {UpdatePhase::CheckFailed, "check_failed", "暂时无法检查，请重试"},
    {UpdatePhase::DownloadFailed, "download_failed", "下载失败"},
    {UpdatePhase::UpdateBusy, "update_busy", "其他客户端正在处理更新"},
}};

// The table is indexed directly by the enum value, so its rows must stay in UpdatePhase's
// declaration order. Otherwise a phase would get another row's word and text.
const PhaseRow& row(UpdatePhase phase) {
  return kPhases[static_cast<std::size_t>(phase)];
}

}  // namespace

std::string_view phaseWord(UpdatePhase phase) {
  return row(phase).word;
}

std::string_view phaseText(UpdatePhase phase) {
  return row(phase).text;
}

// This is a linear scan by word. A stored "update_busy" gives no phase, the same as an unknown
// word.
std::optional<UpdatePhase> persistedPhase(std::string_view word) {
  for (const PhaseRow& r : kPhases) {
    if (r.word == word && r.phase != UpdatePhase::UpdateBusy) {
      return r.phase;
    }
  }
  return std::nullopt;
}

// Unlike persistedPhase, this still gives update_busy's text. An unknown word gives an empty view.
std::string_view phaseTextOfWord(std::string_view word) {
  for (const PhaseRow& r : kPhases) {
    if (r.word == word) {
      return r.text;
    }
  }
  return {};
}

bool validObservation(const InstallationObservation& observation) {
  // An empty version means the product is not installed and passes. The boot_id must be 1 to 128
  // characters long.
  return !observation.boot_id.empty() && observation.boot_id.size() <= 128 &&
         (observation.version.empty() || isValidVersion(observation.version));
}

// The phase, version, highest_sequence, last_check and restart_required fields are left as they
// are.
void UpdateState::clearTarget() {
  target_version.clear();
  target_sha256.clear();
  target_package.clear();
  pending_release.reset();
  before_install.reset();
}

std::string encodeUpdateState(const UpdateState& state) {
  return json::encodeJSON(state);
}

Result<UpdateState> decodeUpdateState(std::string_view text) {
  UpdateState state;
  // The default "idle" is cleared first, so any phase in the result comes from the text.
  state.phase.clear();
  if (auto decoded = json::decodeJSON(text, kUpdateStateLimit, state); !decoded) {
    // Every decode failure, including text over kUpdateStateLimit, becomes Code::Recovery wrapping
    // the decoder's error.
    return fail(Error(Code::Recovery, "undecodable update-state.json").wrap(decoded.error()));
  }
  return state;
}

}  // namespace veraro
