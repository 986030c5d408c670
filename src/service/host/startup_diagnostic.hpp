#pragma once

// Why the service stopped during start-up, for the installer:
// startup-diagnostic.json in the installation directory, written as the
// service stops and replaced in one step.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace veraro {

inline constexpr std::string_view kStartupDiagnosticName = "startup-diagnostic.json";

// The start-up stages, in the order they are entered.
enum class StartupStage : std::uint8_t {
  NetworkState,     // open the durable network on the state directory
  Configuration,    // load and check the configuration file
  DriverBackend,    // choose the packet driver backend, compare it with a pending journal
  WintunAdapter,    // open the Wintun adapter (backend "wintun" only)
  NetworkRecovery,  // recover a pending journal
  Controller,       // build the controller and hand it a pending recovery
  ControlChannel,   // serve the control channel until the service stops
};

// "network-state", "configuration", ...; "unknown" for a value outside the
// enumeration.
std::string_view startupStageWord(StartupStage stage);

// The failure category of an error: the first of update_trust_failed
// ("trust"), verified_driver_required ("driver"), network_needs_recovery
// ("network_recovery"), request_denied ("permission") and
// invalid_configuration ("configuration") it is or wraps; "startup_failed"
// for anything else.
std::string_view startupFailureCategory(const Error& error);

// The first Windows error code carried anywhere in the error's chain; 0 when
// there is none.
std::uint32_t windowsCodeOf(const Error& error);

struct StartupDiagnostic {
  Time utc;
  std::string version;
  std::string stage;
  std::string category;
  std::uint32_t win32_code = 0;  // left out when zero

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("utc", &StartupDiagnostic::utc),
                      json::field("version", &StartupDiagnostic::version),
                      json::field("stage", &StartupDiagnostic::stage),
                      json::field("category", &StartupDiagnostic::category),
                      json::field("win32_code", &StartupDiagnostic::win32_code, json::OmitEmpty));
};

// The record for a failure in `stage` at `now` (written in UTC), with this
// build's core version.
StartupDiagnostic startupDiagnostic(StartupStage stage, const Error& error, Time now);

// Writes the record as compact JSON to `dir`/startup-diagnostic.json through
// a ".startup-diagnostic-<random>.tmp" file that is flushed and moved over
// it; the temporary name never survives.
Status writeStartupDiagnostic(const std::filesystem::path& dir, StartupStage stage,
                              const Error& error, const Clock& clock);

}  // namespace veraro
