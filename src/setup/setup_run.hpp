#pragma once

// The setup executable's logic: its command line, the relaunch with
// administrator rights and, once it holds them, the verified launch of the
// payload's entry script.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "setup/manifest.hpp"
#include "setup/setup_system.hpp"

namespace veraro {

// What the command line asks for, checked.
struct SetupRequest {
  std::string action = "Menu";
  std::string access_profile;
};

// The PowerShell arguments (after the program name) that run `script` with
// `request`: -NoLogo -NoProfile -STA -ExecutionPolicy RemoteSigned -File
// <script> -Action <action>, then -SetupExecutable <setup_executable> for
// the Windows product, then -AccessProfile <path> when one was given. -STA
// is left out for a PowerShell without apartments.
std::vector<std::string> powerShellArguments(PowerShellApartment apartment, PackageProduct product,
                                             const std::filesystem::path& script,
                                             const SetupRequest& request,
                                             const std::filesystem::path& setup_executable);

// The run that holds administrator rights: unpacks and verifies `payload`
// in a new private work directory under ProgramData, runs the product's
// entry script with PowerShell and removes the directory again. The exit
// code of the process (0 or 10) or the failure; the directory is gone
// either way once it was created.
Result<std::uint32_t> runVerifiedSetup(const SetupRequest& request, std::string_view payload,
                                       SetupSystem& system, std::ostream& out);

// The whole program: the arguments after the program name, the payload
// archive carried by the executable. Returns the process exit code; the
// usage text and the "Setup failed:" line go to `err`.
int runSetup(const std::vector<std::string>& args, std::string_view payload, std::ostream& out,
             std::ostream& err, SetupSystem& system);

}  // namespace veraro
