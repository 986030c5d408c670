/*
 * Drives the setup run from the command line: runSetup parses and checks the options, then either
 * does the work itself when the process already holds administrator rights or relaunches an
 * elevated copy with the same arguments and interprets its exit code. The elevated path,
 * runVerifiedSetup, creates a randomly named private directory under ProgramData, unpacks the
 * payload there, reads and verifies the manifest, then hands the product's entry script to
 * PowerShell through powerShellArguments. WorkDirectory ties the directory's removal to every
 * return after its creation. Exit code 10 passes up from the elevated run as the request to start
 * the desktop client's first run.
 */
#include "setup/setup_run.hpp"

#include <algorithm>
#include <array>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/options.hpp"
#include "product/build_info.hpp"
#include "setup/payload_archive.hpp"
#include "setup/windows_arguments.hpp"

namespace veraro {
namespace {

// The --action value must match one of these exactly, letter case included; anything else fails
// before any system call.
constexpr std::array<std::string_view, 7> kActions = {"Menu",   "Auto",      "Install", "Upgrade",
                                                      "Repair", "Uninstall", "Status"};
constexpr std::string_view kWorkDirectoryPrefix = "VERARO-Setup-";
// The elevated run's code asking the non-elevated parent to start the desktop client with
// --first-run; runVerifiedSetup returns it as success, not as a failure.
constexpr std::uint32_t kExitFirstRun = 10;

// Removes the work directory on every way out of the run.
class WorkDirectory {
 public:
  WorkDirectory(SetupSystem& system, std::filesystem::path path)
      : system_(system), path_(std::move(path)) {}
  WorkDirectory(const WorkDirectory&) = delete;
  WorkDirectory& operator=(const WorkDirectory&) = delete;
  ~WorkDirectory() { remove(); }
  // removed_ is set before the call, so a second remove(), such as the destructor's after an
  // explicit one, does nothing; removal errors are dropped.
  void remove() {
    if (!removed_) {
      removed_ = true;
      (void)system_.removeTree(path_);
    }
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  SetupSystem& system_;
  std::filesystem::path path_;
  bool removed_ = false;
};

// Reads at most kMaxPayloadEntrySize bytes; any read failure, whatever its cause, becomes the same
// "invalid manifest" error.
Result<std::string> readManifest(const std::filesystem::path& path) {
  auto text = readFileLimited(path, kMaxPayloadEntrySize);
  if (!text) {
    return fail(Error::plain("invalid manifest"));
  }
  return text;
}

// The non-elevated parent: the same arguments in an elevated copy, and what
// its exit code means here.
Status relaunchElevated(const std::vector<std::string>& args, SetupSystem& system) {
  auto program = system.executablePath();
  if (!program) {
    return fail(program.error());
  }
  auto child = system.startElevated(*program, args, joinWindowsArguments(args));
  if (!child) {
    return fail(child.error());
  }
  auto code = (*child)->wait();
  // The process handle is released right after the wait; from here on only the exit code decides
  // the result.
  child->reset();
  if (!code) {
    return fail(code.error());
  }
  if (*code == 0) {
    return {};
  }
  // Here, in the non-elevated parent, the desktop client is started with --first-run and not
  // waited for; failing to locate or start it is the run's failure.
  if (*code == kExitFirstRun) {
    auto client = system.desktopClientProgram();
    if (!client) {
      return fail(client.error());
    }
    const std::array<std::string, 1> first_run = {"--first-run"};
    return system.start(*client, first_run);
  }
  // Any other code, such as 1 from a failed elevated run, ends as an error that names it.
  return fail(Error::plain("elevated setup failed (exit " + std::to_string(*code) + ")"));
}

}  // namespace

std::vector<std::string> powerShellArguments(PowerShellApartment apartment, PackageProduct product,
                                             const std::filesystem::path& script,
                                             const SetupRequest& request,
                                             const std::filesystem::path& setup_executable) {
  std::vector<std::string> args = {"-NoLogo", "-NoProfile"};
  if (apartment == PowerShellApartment::SingleThreaded) {
    args.emplace_back("-STA");
  }
  args.insert(args.end(), {"-ExecutionPolicy", "RemoteSigned", "-File", pathText(script), "-Action",
                           request.action});
  if (product == PackageProduct::Windows) {
    args.emplace_back("-SetupExecutable");
    args.push_back(pathText(setup_executable));
  }
  // An empty profile leaves the switch out entirely rather than passing an empty value.
  if (!request.access_profile.empty()) {
    args.emplace_back("-AccessProfile");
    args.push_back(request.access_profile);
  }
  return args;
}

Result<std::uint32_t> runVerifiedSetup(const SetupRequest& request, std::string_view payload,
                                       SetupSystem& system, std::ostream& out) {
  auto program_data = system.programData();
  if (!program_data) {
    return fail(program_data.error());
  }
  // The directory is named from 16 random bytes; createPrivateDirectory fails on an existing path,
  // so a name already present is never reused.
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = system.randomBytes(random); !drawn) {
    return fail(drawn.error());
  }
  const std::filesystem::path path =
      *program_data / (std::string(kWorkDirectoryPrefix) + hexEncode(random));
  if (auto created = system.createPrivateDirectory(path); !created) {
    return fail(created.error());
  }
  // Constructed only once the directory exists, so every return from here on removes it, and an
  // earlier failure has nothing to remove.
  WorkDirectory work(system, path);

  if (auto unpacked = unpackPayload(payload, work.path(), system); !unpacked) {
    return fail(unpacked.error());
  }
  auto text = readManifest(work.path() / "package.json");
  if (!text) {
    return fail(text.error());
  }
  auto manifest = decodeManifestView(*text);
  if (!manifest) {
    return fail(manifest.error());
  }
  // None of the unpacked files is run until verifyPayloadFiles has accepted them against the
  // manifest.
  if (auto verified = verifyPayloadFiles(*manifest, work.path()); !verified) {
    return fail(verified.error());
  }
  auto entry = entryPointFor(manifest->product);
  if (!entry) {
    return fail(entry.error());
  }
  // The entry script must be one of the manifest's listed files, not merely a file present in the
  // directory.
  if (!manifest->files.contains(std::string(entry->script))) {
    return fail(Error::plain("missing verified entry point"));
  }

  // Flushed before PowerShell starts, because the child writes to this process's own standard
  // handles.
  out << "Setup files and logs: " << pathText(work.path()) << "\n";
  out.flush();

  auto powershell = system.powerShellProgram();
  if (!powershell) {
    return fail(powershell.error());
  }
  // Stays empty for other products; powerShellArguments then leaves out -SetupExecutable.
  std::filesystem::path setup_executable;
  if (entry->product == PackageProduct::Windows) {
    auto self = system.executablePath();
    if (!self) {
      return fail(self.error());
    }
    setup_executable = *self;
  }
  const std::vector<std::string> args =
      powerShellArguments(powershell->apartment, entry->product,
                          work.path() / utf8Path(entry->script), request, setup_executable);
  auto code = system.runAndWait(powershell->path, args);
  // The directory is removed as soon as PowerShell exits, before its result is judged; the
  // destructor's later call then does nothing.
  work.remove();
  if (!code) {
    return fail(code.error());
  }
  // 0 and 10 become the process exit code; 10 reaches the non-elevated parent through runSetup.
  if (*code == 0 || *code == kExitFirstRun) {
    return *code;
  }
  return fail(Error::plain("exit status " + std::to_string(*code)));
}

int runSetup(const std::vector<std::string>& args, std::string_view payload, std::ostream& out,
             std::ostream& err, SetupSystem& system) {
  // When handleBuildInfo has answered the arguments, its code is the exit code and nothing else
  // runs.
  if (auto printed = handleBuildInfo(args, out)) {
    return *printed;
  }

  SetupRequest request;
  OptionParser parser("vpn-setup");
  parser.addString("action", &request.action, "Menu",
                   "Menu, Auto, Install, Upgrade, Repair, Uninstall or Status");
  parser.addString("access-profile", &request.access_profile, "",
                   "administrator signed access profile");
  // Help exits 0 and invalid options exit 2, both with the usage on err; every failure below exits
  // 1.
  const OptionParser::Parsed parsed = parser.parse(args);
  switch (parsed.outcome) {
    case OptionParser::Outcome::Help:
      err << parser.usage();
      return 0;
    case OptionParser::Outcome::Invalid:
      err << parsed.problem << "\n" << parser.usage();
      return 2;
    case OptionParser::Outcome::Parsed:
      break;
  }

  auto failed = [&err](const Error& error) {
    err << "Setup failed: " << error.text() << "\n";
    err.flush();
    return 1;
  };
  if (std::find(kActions.begin(), kActions.end(), request.action) == kActions.end()) {
    return failed(Error::plain("invalid setup action"));
  }
  // Words left over after the options are refused rather than ignored.
  if (!parsed.rest.empty()) {
    return failed(Error::plain("unexpected setup argument"));
  }

  // Elevated: run the setup here. Otherwise the same arguments go to an elevated copy; its
  // success, including the first-run case, exits 0.
  if (system.isAdministrator()) {
    auto code = runVerifiedSetup(request, payload, system, out);
    if (!code) {
      return failed(code.error());
    }
    return static_cast<int>(*code);
  }
  if (auto relaunched = relaunchElevated(args, system); !relaunched) {
    return failed(relaunched.error());
  }
  return 0;
}

}  // namespace veraro
