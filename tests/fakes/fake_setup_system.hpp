#pragma once

// A SetupSystem for tests: the work directory and its files are the
// system's own (real directories under a test's ProgramData), everything
// else is scripted and recorded: rights, the elevated copy and its exit
// code, PowerShell's exit code, the desktop client's start, random bytes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/setup_system.hpp"

namespace veraro::testing {

class FakeSetupSystem : public SetupSystem {
 public:
  explicit FakeSetupSystem(std::filesystem::path program_data)
      : system_(makeSystemSetup()), program_data_(std::move(program_data)) {}

  // --- Scripted answers ---
  bool administrator = true;
  std::optional<Error> elevation_error;      // startElevated fails with it
  std::uint32_t elevated_exit = 0;           // the elevated copy's exit code
  std::optional<Error> desktop_start_error;  // start() fails with it
  std::optional<Error> program_data_error;   // programData() fails with it
  std::uint32_t powershell_exit = 0;         // PowerShell's exit code
  PowerShellApartment apartment = PowerShellApartment::SingleThreaded;
  // Called while "PowerShell" runs, with the work directory's path.
  std::function<void(const std::filesystem::path&)> while_powershell_runs;

  // --- What happened ---
  struct Call {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::string parameters;  // the joined line of an elevation request
  };
  std::vector<Call> elevations;
  std::vector<Call> powershell_runs;
  std::vector<Call> started;
  std::vector<std::filesystem::path> work_directories;

  static inline const std::filesystem::path kExecutable = "/opt/veraro/vpn-setup";
  static inline const std::filesystem::path kPowerShell = "/windows/system32/powershell.exe";
  static inline const std::filesystem::path kDesktopClient = "/users/u/VERARO-Windows/vpn.exe";

  bool isAdministrator() override { return administrator; }

  Result<std::unique_ptr<ElevatedProcess>> startElevated(const std::filesystem::path& program,
                                                         std::span<const std::string> arguments,
                                                         const std::string& parameters) override {
    elevations.push_back({program, {arguments.begin(), arguments.end()}, parameters});
    if (elevation_error) {
      return fail(*elevation_error);
    }
    return std::make_unique<Exited>(elevated_exit);
  }

  Result<std::filesystem::path> programData() override {
    if (program_data_error) {
      return fail(*program_data_error);
    }
    return program_data_;
  }
  Result<std::filesystem::path> desktopClientProgram() override { return kDesktopClient; }
  Result<std::filesystem::path> executablePath() override { return kExecutable; }
  Result<PowerShellProgram> powerShellProgram() override {
    return PowerShellProgram{kPowerShell, apartment};
  }

  Status createPrivateDirectory(const std::filesystem::path& path) override {
    work_directories.push_back(path);
    return system_->createPrivateDirectory(path);
  }
  Result<std::unique_ptr<SetupFile>> createNewFile(const std::filesystem::path& path) override {
    return system_->createNewFile(path);
  }
  Status removeTree(const std::filesystem::path& path) override {
    return system_->removeTree(path);
  }

  Result<std::uint32_t> runAndWait(const std::filesystem::path& program,
                                   std::span<const std::string> arguments) override {
    powershell_runs.push_back({program, {arguments.begin(), arguments.end()}, {}});
    if (while_powershell_runs && !work_directories.empty()) {
      while_powershell_runs(work_directories.back());
    }
    return powershell_exit;
  }
  Status start(const std::filesystem::path& program,
               std::span<const std::string> arguments) override {
    started.push_back({program, {arguments.begin(), arguments.end()}, {}});
    if (desktop_start_error) {
      return fail(*desktop_start_error);
    }
    return {};
  }
  Status randomBytes(std::span<std::uint8_t> out) override { return system_->randomBytes(out); }

 private:
  class Exited final : public ElevatedProcess {
   public:
    explicit Exited(std::uint32_t code) : code_(code) {}
    Result<std::uint32_t> wait() override { return code_; }

   private:
    std::uint32_t code_;
  };

  std::unique_ptr<SetupSystem> system_;
  std::filesystem::path program_data_;
};

}  // namespace veraro::testing
