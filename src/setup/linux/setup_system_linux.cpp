// The setup executable's system on Linux: euid 0 is administrator, the
// relaunch goes through pkexec, the work directory is a root-owned 0700
// directory under /var/lib (or $VERARO_PROGRAMDATA), and PowerShell is the
// pwsh found on PATH.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "setup/setup_system.hpp"

// The parent's environment, which every child that spawn starts receives unchanged.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace veraro {
namespace {

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike.
std::string environment(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts.
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string errnoText(int value) {
  return std::generic_category().message(value);
}

// argv for posix_spawn: the program name, then the arguments.
class Argv {
 public:
  // argv[0] is the program text itself. pointers_ is filled only after strings_ is complete,
  // because adding to strings_ later could move the strings and leave the pointers dangling. The
  // final nullptr ends the array as posix_spawn requires.
  Argv(const std::string& program, std::span<const std::string> arguments) {
    strings_.push_back(program);
    strings_.insert(strings_.end(), arguments.begin(), arguments.end());
    for (std::string& text : strings_) {
      pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);
  }
  // The pointers stay valid only while this Argv lives and is unchanged.
  char* const* data() { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

enum class ProgramLookup { Exact, SearchPath };

Result<pid_t> spawn(const std::string& program, std::span<const std::string> arguments,
                    ProgramLookup lookup) {
  Argv argv(program, arguments);
  pid_t pid = 0;
  // SearchPath lets posix_spawnp look the name up on PATH, used only for pkexec; Exact runs the
  // given path as it is. Both calls return the error number themselves instead of setting errno,
  // so rc is what gets reported.
  const int rc = lookup == ProgramLookup::SearchPath
                     ? ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    return fail(Error::fromErrno("start " + program, rc));
  }
  return pid;
}

// The exit code of a child; a signal counts as 128 + its number, as in
// the shell.
Result<std::uint32_t> waitFor(pid_t pid) {
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure is reported.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(Error::fromErrno("wait for process " + std::to_string(pid), errno));
    }
  }
  if (WIFEXITED(status)) {
    return static_cast<std::uint32_t>(WEXITSTATUS(status));
  }
  // For example, a child killed by SIGKILL (9) gives 137.
  return static_cast<std::uint32_t>(128 + WTERMSIG(status));
}

class LinuxSetupFile final : public SetupFile {
 public:
  explicit LinuxSetupFile(UniqueFd fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  // ::write may take only part of the bytes; the loop drops what was written and continues until
  // nothing is left, retrying on EINTR.
  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        return fail(Error::fromErrno("write " + pathText(path_), errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }
  Status close() override {
    // The descriptor is released before closing, so the UniqueFd no longer owns it and never
    // closes it a second time, even when ::close fails.
    if (::close(fd_.release()) != 0) {
      return fail(Error::fromErrno("close " + pathText(path_), errno));
    }
    return {};
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// pkexec's own exit codes: 126 the dialog was dismissed, 127 not
// authorized (or pkexec failed). The elevated setup never ends with either.
class PkexecProcess final : public ElevatedProcess {
 public:
  explicit PkexecProcess(pid_t pid) : pid_(pid) {}
  Result<std::uint32_t> wait() override {
    auto code = waitFor(pid_);
    // A successful wait ending in 126 or 127 becomes an approval error; a failed wait and every
    // other code pass through, so the elevated setup's own exit code reaches the caller.
    if (code && (*code == 126 || *code == 127)) {
      return fail(Error::plain(std::string(kApprovalNotCompleted) + ": " +
                               (*code == 126 ? errnoText(ECANCELED) : "not authorized")));
    }
    return code;
  }

 private:
  pid_t pid_;
};

class LinuxSetupSystem final : public SetupSystem {
 public:
  bool isAdministrator() override { return ::geteuid() == 0; }

  Result<std::unique_ptr<ElevatedProcess>> startElevated(
      const std::filesystem::path& program, std::span<const std::string> arguments,
      const std::string& /*parameters*/) override {
    // pkexec gets the program's path as its first argument and runs it with the rest; the
    // parameters string is not used on this system.
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto pid = spawn("pkexec", args, ProgramLookup::SearchPath);
    if (!pid) {
      // If pkexec cannot be started at all, this is reported as an approval that was not
      // completed, with the system error's text.
      return fail(Error::plain(std::string(kApprovalNotCompleted) + ": " +
                               errnoText(static_cast<int>(pid.error().sysCode()))));
    }
    return std::make_unique<PkexecProcess>(*pid);
  }

  Result<std::filesystem::path> programData() override {
    // For example, with VERARO_PROGRAMDATA unset the result is /var/lib; when it is set to
    // data/here, the call fails because that path is relative.
    std::filesystem::path path = environment("VERARO_PROGRAMDATA");
    if (path.empty()) {
      path = "/var/lib";
    }
    if (!path.is_absolute()) {
      return fail(Error::plain("cannot locate ProgramData: " + pathText(path) +
                               " is not an absolute path"));
    }
    return path;
  }

  Result<std::filesystem::path> desktopClientProgram() override {
    // The first non-empty of LOCALAPPDATA, XDG_DATA_HOME and HOME/.local/share is used. A
    // non-empty relative value is not passed over for the next one but fails. For example, with
    // only HOME=/home/u set, the result is /home/u/.local/share/VERARO-Windows/vpn.
    std::filesystem::path base = environment("LOCALAPPDATA");
    if (base.empty()) {
      base = environment("XDG_DATA_HOME");
    }
    if (base.empty() && !environment("HOME").empty()) {
      base = std::filesystem::path(environment("HOME")) / ".local" / "share";
    }
    if (!base.is_absolute()) {
      return fail(
          Error::plain("no absolute local application data directory for the desktop "
                       "client"));
    }
    return base / "VERARO-Windows" / "vpn";
  }

  Result<std::filesystem::path> executablePath() override { return currentExecutablePath(); }

  Result<PowerShellProgram> powerShellProgram() override {
    // Only absolute PATH entries: a relative one would let the current
    // directory choose the interpreter of a root process.
    const std::string search = environment("PATH");
    std::size_t start = 0;
    // Using <= lets an empty last entry, as after a trailing colon, be seen; the loop ends once
    // start passes the end. Empty entries are relative and skipped. For example, "/usr/bin::bin"
    // checks only /usr/bin/pwsh.
    while (start <= search.size()) {
      std::size_t end = search.find(':', start);
      if (end == std::string::npos) {
        end = search.size();
      }
      const std::filesystem::path dir = search.substr(start, end - start);
      start = end + 1;
      if (!dir.is_absolute()) {
        continue;
      }
      const std::filesystem::path candidate = dir / "pwsh";
      struct stat info {};
      // The candidate must be a regular file this process may execute; a directory named pwsh, or
      // a file without execute permission, is passed over for later entries.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return PowerShellProgram{candidate, PowerShellApartment::None};
      }
    }
    return fail(Error::plain("pwsh: executable file not found in $PATH"));
  }

  Status createPrivateDirectory(const std::filesystem::path& path) override {
    // mkdir fails with EEXIST on an existing path, so an existing directory is never taken over.
    if (::mkdir(path.c_str(), 0700) != 0) {
      return fail(Error::fromErrno("mkdir " + pathText(path), errno));
    }
    // mkdir's mode passed through the umask, which only takes bits away;
    // say it once more so that the mode is exactly 0700.
    if (::chmod(path.c_str(), 0700) != 0) {
      // errno is saved first because rmdir may overwrite it; the directory is removed so that a
      // failure leaves nothing behind.
      const int saved = errno;
      ::rmdir(path.c_str());
      return fail(Error::fromErrno("chmod " + pathText(path), saved));
    }
    return {};
  }

  Result<std::unique_ptr<SetupFile>> createNewFile(const std::filesystem::path& path) override {
    // Windows file names ignore letter case; refuse what would collide there.
    const std::string name = path.filename().string();
    std::error_code ec;
    // Any entry of the parent whose name equals this one when letter case is ignored counts as
    // existing and fails with EEXIST. For example, Setup.ps1 is refused beside setup.ps1.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
      if (equalFold(entry.path().filename().string(), name)) {
        return fail(Error::fromErrno("open " + pathText(path), EEXIST));
      }
    }
    // An error opening the directory leaves the loop above with no entries; it is reported here.
    if (ec) {
      return fail(Error::fromErrno("open " + pathText(path), ec.value()));
    }
    // O_CREAT with O_EXCL fails on any existing entry, a symbolic link included, and mode 0600
    // leaves the new file to its owner.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      return fail(Error::fromErrno("open " + pathText(path), errno));
    }
    return std::make_unique<LinuxSetupFile>(std::move(fd), path);
  }

  Status removeTree(const std::filesystem::path& path) override {
    std::error_code ec;
    // remove_all on a missing path removes nothing and is not an error.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return fail(Error::plain("remove " + pathText(path) + ": " + ec.message()));
    }
    return {};
  }

  Result<std::uint32_t> runAndWait(const std::filesystem::path& program,
                                   std::span<const std::string> arguments) override {
    // runAndWait and start run the exact path with no PATH search; runAndWait then blocks until
    // the child ends.
    auto pid = spawn(program.string(), arguments, ProgramLookup::Exact);
    if (!pid) {
      return fail(pid.error());
    }
    return waitFor(*pid);
  }

  Status start(const std::filesystem::path& program,
               std::span<const std::string> arguments) override {
    // The child is started and left running; its exit code is not collected here.
    auto pid = spawn(program.string(), arguments, ProgramLookup::Exact);
    if (!pid) {
      return fail(pid.error());
    }
    return {};
  }

  Status randomBytes(std::span<std::uint8_t> out) override { return veraro::randomBytes(out); }
};

}  // namespace

std::unique_ptr<SetupSystem> makeSystemSetup() {
  return std::make_unique<LinuxSetupSystem>();
}

// argv[0], the program's own name, is left out; the result holds only the arguments after it.
std::vector<std::string> programArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  return args;
}

}  // namespace veraro
