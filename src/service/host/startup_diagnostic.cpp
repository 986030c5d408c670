/*
 * Turns a start-up failure into a small JSON record for the installer: the stage word, a failure
 * category found by searching the error chain for known codes, the first Windows error code in
 * that chain, the time and the core version. writeStartupDiagnostic assembles the record through
 * startupDiagnostic and replaces the file through a temporary one.
 */
#include "service/host/startup_diagnostic.hpp"

#include <array>
#include <utility>

#include "base/build_params.hpp"
#include "base/files.hpp"

namespace veraro {

std::string_view startupStageWord(StartupStage stage) {
  switch (stage) {
    case StartupStage::NetworkState:
      return "network-state";
    case StartupStage::Configuration:
      return "configuration";
    case StartupStage::DriverBackend:
      return "driver-backend";
    case StartupStage::WintunAdapter:
      return "wintun-adapter";
    case StartupStage::NetworkRecovery:
      return "network-recovery";
    case StartupStage::Controller:
      return "controller";
    case StartupStage::ControlChannel:
      return "control-channel";
  }
  // Reached only for a value cast into the enumeration outside its named members.
  return "unknown";
}

std::string_view startupFailureCategory(const Error& error) {
  // The table is searched in order and the first match wins, so an error that carries both
  // Code::Trust and Code::Config is reported as "trust".
  static constexpr std::array<std::pair<Code, std::string_view>, 5> kCategories = {{
      {Code::Trust, "trust"},
      {Code::Driver, "driver"},
      {Code::NetworkRecovery, "network_recovery"},
      {Code::Denied, "permission"},
      {Code::Config, "configuration"},
  }};
  for (const auto& [code, category] : kCategories) {
    if (error.is(code)) {
      return category;
    }
  }
  return "startup_failed";
}

// The search is depth-first, checking the error itself before its causes in order; a
// Windows-domain code of 0 counts as none and the search goes on.
std::uint32_t windowsCodeOf(const Error& error) {
  if (error.sysDomain() == SysDomain::Windows && error.sysCode() != 0) {
    return static_cast<std::uint32_t>(error.sysCode());
  }
  for (const Error& cause : error.causes()) {
    if (const std::uint32_t code = windowsCodeOf(cause); code != 0) {
      return code;
    }
  }
  return 0;
}

StartupDiagnostic startupDiagnostic(StartupStage stage, const Error& error, Time now) {
  return StartupDiagnostic{now.utc(), build::kCoreVersion, std::string(startupStageWord(stage)),
                           std::string(startupFailureCategory(error)), windowsCodeOf(error)};
}

Status writeStartupDiagnostic(const std::filesystem::path& dir, StartupStage stage,
                              const Error& error, const Clock& clock) {
  // A zero Windows code is left out of the encoded record.
  const std::string text = json::encodeJSON(startupDiagnostic(stage, error, clock.nowTime()));
  ReplaceOptions options;
  options.temp_prefix = ".startup-diagnostic-";
  auto replaced = replaceFile(dir / kStartupDiagnosticName, text, options);
  if (!replaced) {
    // The write failure is wrapped with the target path so the caller sees which file could not be
    // replaced.
    return fail(
        Error::plain("write " + pathText(dir / kStartupDiagnosticName)).wrap(replaced.error()));
  }
  return {};
}

}  // namespace veraro
