// clang-format off
#include <windows.h>
// clang-format on

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"
#include "base/windows_command_line.hpp"
#include "update/windows_installer.hpp"

namespace veraro {
namespace {

// Returns empty at once, because a zero-length input makes MultiByteToWideChar fail.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // The first call only measures the UTF-16 length; the second fills the sized string.
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The process environment with `extra` set (replacing variables of the same
// name, letter case ignored), sorted as Windows expects.
std::wstring environmentBlock(const EnvironmentVariables& extra) {
  std::vector<std::wstring> entries;
  // The strings are NUL-terminated entries ending with an empty one, hence the step of length plus
  // one.
  if (LPWCH current = GetEnvironmentStringsW(); current != nullptr) {
    for (const wchar_t* p = current; *p != L'\0'; p += wcslen(p) + 1) {
      entries.emplace_back(p);
    }
    FreeEnvironmentStringsW(current);
  }
  for (const auto& [name, value] : extra) {
    // The key includes "=", so PATH replaces "Path=..." but leaves "PATHEXT=..." alone.
    const std::wstring key = widen(name) + L"=";
    std::erase_if(entries, [&](const std::wstring& e) {
      return e.size() >= key.size() &&
             CompareStringOrdinal(e.c_str(), static_cast<int>(key.size()), key.c_str(),
                                  static_cast<int>(key.size()), TRUE) == CSTR_EQUAL;
    });
    // Appended after the old entries are erased, so the value from extra wins.
    entries.push_back(key + widen(value));
  }
  // The sort is case-insensitive ordinal, matching the name comparison above.
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  // The second NUL ends the whole block.
  block.push_back(L'\0');
  return block;
}

// Owns the open handle and closes it on destruction.
class HeldFile final : public HeldPackage {
 public:
  explicit HeldFile(HANDLE file) : file_(file) {}
  ~HeldFile() override { CloseHandle(file_); }

  // Returns the file system's size and a hash of at most limit bytes, so a longer file still shows
  // its full size. With limit 1000 and a 1500-byte file, 1000 bytes are hashed and 1500 is
  // returned.
  Result<std::pair<std::uint64_t, std::string>> measure(std::uint64_t limit) override {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file_, &size) == 0) {
      return fail(Error::fromWindows("size of the package", GetLastError()));
    }
    MdCtxPtr digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      return fail(Error::fromOpenSSL("SHA-256"));
    }
    std::vector<std::uint8_t> block(32768);
    std::uint64_t total = 0;
    while (total < limit) {
      const auto want = static_cast<DWORD>(std::min<std::uint64_t>(block.size(), limit - total));
      DWORD got = 0;
      if (ReadFile(file_, block.data(), want, &got, nullptr) == 0) {
        return fail(Error::fromWindows("read the package", GetLastError()));
      }
      // Zero bytes read means end of file.
      if (got == 0) {
        break;
      }
      EVP_DigestUpdate(digest.get(), block.data(), got);
      total += got;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int mdSize = 0;
    EVP_DigestFinal_ex(digest.get(), md.data(), &mdSize);
    return std::pair{static_cast<std::uint64_t>(size.QuadPart),
                     hexEncode(std::span<const std::uint8_t>(md.data(), mdSize))};
  }

 private:
  HANDLE file_;
};

class WindowsInstallerSystem final : public InstallerSystem {
 public:
  Result<std::filesystem::path> systemDirectory() override {
    std::wstring buffer(32768, L'\0');
    const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // A result at or above the buffer size means the path did not fit.
    if (length == 0 || length >= buffer.size()) {
      return fail(Error(Code::Config, "no system directory")
                      .wrap(Error::fromWindows("GetSystemDirectoryW", GetLastError())));
    }
    buffer.resize(length);
    return std::filesystem::path(buffer);
  }

  Result<ProgramRun> run(const Context& ctx, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const EnvironmentVariables& environment) override {
    // Both pipe ends start inheritable; the read end is then excluded, so the child inherits only
    // the write end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0) {
      return fail(Error::fromWindows("CreatePipe", GetLastError()));
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::vector<std::wstring> wideArguments;
    for (const auto& argument : arguments) {
      wideArguments.push_back(widen(argument));
    }
    std::wstring commandLine = windowsCommandLine(program.wstring(), wideArguments);
    std::wstring block = environmentBlock(environment);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // The window is hidden, and stdin and stderr are null; only stdout goes to the pipe.
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = nullptr;
    startup.hStdOutput = writeEnd;
    startup.hStdError = nullptr;
    PROCESS_INFORMATION process{};
    // Giving the program path as the application name stops a search-path lookup.
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is wide.
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, block.data(),
                                        nullptr, &startup, &process);
    // Captured before CloseHandle can overwrite the last error.
    const DWORD startError = GetLastError();
    // The parent's copy of the write end is closed, so the child holds the only writer.
    CloseHandle(writeEnd);
    if (started == 0) {
      CloseHandle(readEnd);
      return fail(Error::fromWindows("start " + program.string(), startError));
    }
    CloseHandle(process.hThread);
    ProgramRun run;
    std::array<char, 4096> buffer{};
    bool ended = false;
    for (;;) {
      DWORD available = 0;
      // Peeking first means ReadFile is called only when data is pending and cannot block.
      if (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) != 0 && available > 0) {
        DWORD got = 0;
        if (ReadFile(readEnd, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ==
                0 ||
            got == 0) {
          break;
        }
        // Output past the limit is still read and dropped, which keeps the pipe from filling.
        if (run.output.size() < kInstallerOutputLimit) {
          run.output.append(buffer.data(), got);
        }
        continue;
      }
      if (ended) {
        break;  // the process ended and its output is drained
      }
      // On cancellation the child is terminated, and the loop keeps draining until it is seen
      // ended.
      if (ctx.done()) {
        TerminateProcess(process.hProcess, 1);
      }
      ended = WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0;
    }
    CloseHandle(readEnd);
    // Also covers a loop exit on a read failure while the child still runs.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    // Cancellation is reported as an error even when an exit code was read.
    if (ctx.done()) {
      return fail(Error(Code::Unavailable, program.string() + " stopped").wrap(*ctx.err()));
    }
    run.exit_code = code;
    return run;
  }

  Result<std::unique_ptr<HeldPackage>> holdPackage(const std::filesystem::path& package) override {
    // FILE_SHARE_READ makes other opens for write or delete fail while held.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which the attribute check below then
    // rejects.
    HANDLE file = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      return fail(Error::fromWindows("open the package", GetLastError()));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == 0 ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      CloseHandle(file);
      return fail(Error::plain("the package is not a regular file"));
    }
    return std::unique_ptr<HeldPackage>(std::make_unique<HeldFile>(file));
  }
};

}  // namespace

std::shared_ptr<InstallerSystem> windowsInstallerSystem() {
  return std::make_shared<WindowsInstallerSystem>();
}

// Returns null when no installer is configured, which leaves an Updater able only to check.
std::shared_ptr<PackageInstaller> nativeInstaller(const Config& config) {
  if (!installerConfigured(config)) {
    return nullptr;
  }
  return newWindowsInstaller(config, windowsInstallerSystem());
}

}  // namespace veraro
