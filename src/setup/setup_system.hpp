#pragma once

// What the setup executable asks of the operating system, in one seam so
// that the setup logic runs against fakes in tests. The Windows
// implementation uses the shell and the Win32 security API; the Linux one
// stands in with euid 0, pkexec, root-owned 0700 directories and pwsh.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veraro {

// A path from UTF-8 text (on Windows, std::string would mean the ANSI code
// page).
inline std::filesystem::path utf8Path(std::string_view text) {
  return {std::u8string(text.begin(), text.end())};
}

// The PowerShell that runs the entry script. Windows PowerShell runs it in
// a single-threaded apartment (-STA); pwsh on Linux has no apartments and
// refuses the switch.
enum class PowerShellApartment { SingleThreaded, None };
struct PowerShellProgram {
  std::filesystem::path path;
  PowerShellApartment apartment = PowerShellApartment::SingleThreaded;
};

// The first words of the failure when the elevated copy could not be
// started (a declined prompt among them).
inline constexpr std::string_view kApprovalNotCompleted =
    "administrator approval was not completed";

// A file created for writing by SetupSystem::createNewFile.
class SetupFile {
 public:
  virtual ~SetupFile() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Closes the file; its error, if any. Destroying an open file closes it
  // and ignores the error.
  virtual Status close() = 0;
};

// The elevated copy of the running executable, started and not yet waited
// for. Destroying it releases the process handle (never the process).
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits without a time-out; the exit code.
  virtual Result<std::uint32_t> wait() = 0;
};

class SetupSystem {
 public:
  virtual ~SetupSystem() = default;

  // --- Rights and elevation ---
  // Whether this process holds administrator rights.
  virtual bool isAdministrator() = 0;
  // Starts `program` again with administrator rights. `arguments` are the
  // arguments as received; `parameters` the same joined by the Windows
  // quoting rules (what the shell's elevation call takes). An error's text
  // begins with kApprovalNotCompleted.
  virtual Result<std::unique_ptr<ElevatedProcess>> startElevated(
      const std::filesystem::path& program, std::span<const std::string> arguments,
      const std::string& parameters) = 0;

  // --- Known places ---
  // The machine's common application-data folder (ProgramData). An error's
  // text is the whole failure text ("cannot locate ProgramData: ...").
  virtual Result<std::filesystem::path> programData() = 0;
  // The invoking user's desktop client, VERARO-Windows\vpn.exe under
  // LOCALAPPDATA; refused when that is not an absolute path.
  virtual Result<std::filesystem::path> desktopClientProgram() = 0;
  // The full path of the running executable.
  virtual Result<std::filesystem::path> executablePath() = 0;
  // The PowerShell that runs the entry script.
  virtual Result<PowerShellProgram> powerShellProgram() = 0;

  // --- The private work directory ---
  // Creates `path` so that only SYSTEM and Administrators (root) can change
  // it or anything below it; fails when it exists.
  virtual Status createPrivateDirectory(const std::filesystem::path& path) = 0;
  // Creates a new regular file for writing; fails when a file of the name
  // exists, also one whose name differs only in letter case.
  virtual Result<std::unique_ptr<SetupFile>> createNewFile(const std::filesystem::path& path) = 0;
  // Removes `path` and everything below it, following no link.
  virtual Status removeTree(const std::filesystem::path& path) = 0;

  // --- Processes ---
  // Runs `program` with the standard handles of this process and waits for
  // it; its exit code.
  virtual Result<std::uint32_t> runAndWait(const std::filesystem::path& program,
                                           std::span<const std::string> arguments) = 0;
  // Starts `program` and does not wait for it.
  virtual Status start(const std::filesystem::path& program,
                       std::span<const std::string> arguments) = 0;

  // --- Random ---
  virtual Status randomBytes(std::span<std::uint8_t> out) = 0;
};

// The system's implementation.
std::unique_ptr<SetupSystem> makeSystemSetup();

// The program's arguments after its name as UTF-8 text: argv on Linux, the
// process's wide command line split by the system on Windows.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace veraro
