// The setup executable's system on Windows: the shell's rights check and
// elevation prompt, the common application-data folder, a work directory
// with a protected access list, and Windows PowerShell from the system
// directory.

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <array>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <utility>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "setup/setup_system.hpp"
#include "setup/windows_arguments.hpp"

namespace veraro {
namespace {

// Converted by createPrivateDirectory into the security descriptor given to the new work directory
// at creation; the header states what that directory must allow.
constexpr wchar_t kWorkDirectorySddl[] = L"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The build stops unless these records have their 64-bit sizes, so a build for another target
// fails to compile.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the elevation request is the 64-bit record");
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "the 64-bit security attributes record");

// Converts UTF-8 to UTF-16 in two calls: the first asks for the length, the second fills a string
// of exactly that length. A length of zero or less, as from a failed conversion, yields an empty
// string.
std::wstring wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

// The reverse of wide(), with the same two-call pattern and the same empty result when the size
// query fails.
std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  }
  return out;
}

// The system's message text for a Win32 error code, without its line end.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer; it is copied, then freed with LocalFree. When no message
  // exists the text is "Windows error <code>".
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return "Windows error " + std::to_string(code);
  }
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  // System messages end in a line break; stripping it turns "Access is denied.\r\n" into "Access
  // is denied.".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
    text.pop_back();
  }
  return narrow(text);
}

// A failure of a step: "<what>: <system message>".
Error windowsError(std::string_view what, DWORD code) {
  // For example "mkdir C:\ProgramData\VERARO-Setup-...: Access is denied.".
  Error error = Error::plain(std::string(what) + ": " + systemMessage(code));
  return error;
}

// Prints the HRESULT's bits as lowercase hex with no prefix or padding: 0x80004005 becomes
// "80004005". Sixteen characters hold the at most eight digits and the terminator.
std::string hexHResult(HRESULT value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%lx", static_cast<unsigned long>(value));
  return text.data();
}

// Owns one kernel handle; both null and INVALID_HANDLE_VALUE mean none and are never closed.
// Moving is allowed so that Result<Handle> can carry it; assignment is not, so a held handle is
// never overwritten. release() hands the handle out without closing it.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
  }
  [[nodiscard]] HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

// A local path for the file API with the "\\?\" prefix, so that names such
// as "CON" or "a." mean files in the directory and not devices or "a".
std::wstring literalPath(const std::filesystem::path& path) {
  std::wstring text = path.wstring();
  // Paths that already begin with two backslashes, UNC or already prefixed, are returned
  // unchanged; others, e.g. C:\dir\CON, become \\?\C:\dir\CON.
  if (text.rfind(L"\\\\", 0) == 0) {
    return text;
  }
  return L"\\\\?\\" + text;
}

Result<std::uint32_t> waitForProcess(HANDLE process) {
  // Any wait result other than the process having ended, a failed wait included, is an error; the
  // exit code is read only after that.
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return fail(windowsError("wait for process", ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return fail(windowsError("read exit code", ::GetLastError()));
  }
  return static_cast<std::uint32_t>(code);
}

class WindowsSetupFile final : public SetupFile {
 public:
  WindowsSetupFile(HANDLE handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // At most 1 MiB (1,048,576 bytes) per call keeps the count within a DWORD; a partial write
      // loops on the rest, so an 80 MiB entry takes at least 80 calls.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD written = 0;
      if (!::WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr)) {
        return fail(windowsError("write " + pathText(path_), ::GetLastError()));
      }
      bytes.remove_prefix(written);
    }
    return {};
  }
  Status close() override {
    // release() empties the Handle first, so its destructor never closes the handle a second time,
    // even when CloseHandle fails.
    if (!::CloseHandle(handle_.release())) {
      return fail(windowsError("close " + pathText(path_), ::GetLastError()));
    }
    return {};
  }

 private:
  Handle handle_;
  std::filesystem::path path_;
};

class ShellElevatedProcess final : public ElevatedProcess {
 public:
  // Owns the process handle from the elevation call; destroying this object closes the handle and
  // leaves the process running.
  explicit ShellElevatedProcess(HANDLE process) : process_(process) {}
  Result<std::uint32_t> wait() override { return waitForProcess(process_.get()); }

 private:
  Handle process_;
};

enum class StandardHandles { Inherit, None };

Result<Handle> createProcess(const std::filesystem::path& program,
                             std::span<const std::string> arguments, StandardHandles standard) {
  // The program's own path is the first word of the command line, quoted by the same Windows rules
  // as the arguments.
  std::vector<std::string> line = {pathText(program)};
  line.insert(line.end(), arguments.begin(), arguments.end());
  std::wstring command = wide(joinWindowsArguments(line));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // For runAndWait, the three standard handles are marked inheritable and passed explicitly, with
  // inheritance turned on in CreateProcessW below; start() passes none and inherits nothing.
  if (standard == StandardHandles::Inherit) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
      }
    }
  }
  PROCESS_INFORMATION info{};
  const std::wstring application = program.wstring();
  // The explicit application name runs exactly that file rather than one found by searching; the
  // command line is passed in a writable buffer, as CreateProcessW requires.
  if (!::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr,
                        standard == StandardHandles::Inherit ? TRUE : FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return fail(windowsError("start " + pathText(program), ::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  return Handle(info.hProcess);
}

class WindowsSetupSystem final : public SetupSystem {
 public:
  bool isAdministrator() override {
    // Loaded on first use: IsUserAnAdmin is the shell's answer.
    using IsUserAnAdminFunction = BOOL(WINAPI*)();
    // Resolved once per process, loading shell32 from the system directory only; a missing library
    // or export makes the answer false, which sends runSetup down the relaunch path.
    static const IsUserAnAdminFunction kIsUserAnAdmin = [] {
      HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (shell == nullptr) {
        return IsUserAnAdminFunction{nullptr};
      }
      return reinterpret_cast<IsUserAnAdminFunction>(
          reinterpret_cast<void*>(::GetProcAddress(shell, "IsUserAnAdmin")));
    }();
    return kIsUserAnAdmin != nullptr && kIsUserAnAdmin() != FALSE;
  }

  // Only the joined parameters reach the shell; the argument list goes unused here.
  Result<std::unique_ptr<ElevatedProcess>> startElevated(const std::filesystem::path& program,
                                                         std::span<const std::string> /*arguments*/,
                                                         const std::string& parameters) override {
    const std::wstring file = program.wstring();
    const std::wstring params = wide(parameters);
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    // SEE_MASK_NOCLOSEPROCESS makes the call return the new process's handle, and with the runas
    // verb the shell shows the elevation prompt. A call that succeeds without a handle counts as
    // failure too.
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.lpVerb = L"runas";
    request.lpFile = file.c_str();
    request.lpParameters = params.c_str();
    request.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&request) || request.hProcess == nullptr) {
      return fail(Error::plain(std::string(kApprovalNotCompleted) + ": " +
                               systemMessage(::GetLastError())));
    }
    return std::make_unique<ShellElevatedProcess>(request.hProcess);
  }

  Result<std::filesystem::path> programData() override {
    std::array<wchar_t, MAX_PATH> buffer{};
    const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr,
                                          SHGFP_TYPE_CURRENT, buffer.data());
    // Any result other than S_OK fails, reported as the HRESULT in hex.
    if (hr != S_OK) {
      return fail(Error::plain("cannot locate ProgramData: " + hexHResult(hr)));
    }
    return std::filesystem::path(buffer.data());
  }

  Result<std::filesystem::path> desktopClientProgram() override {
    std::array<wchar_t, 32768> buffer{};
    // The call returns the length without the terminator when the value fits, a larger required
    // size when it does not, and 0 when the variable is unset. A length that does not fit is
    // treated as empty, and either empty case fails the absolute-path check below.
    const DWORD length = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer.data(),
                                                   static_cast<DWORD>(buffer.size()));
    const std::filesystem::path base(
        std::wstring(buffer.data(), length < buffer.size() ? length : 0));
    if (!base.is_absolute()) {
      return fail(Error::plain("LOCALAPPDATA is not an absolute path"));
    }
    return base / L"VERARO-Windows" / L"vpn.exe";
  }

  Result<std::filesystem::path> executablePath() override {
    auto path = currentExecutablePath();
    if (!path) {
      // The system error code from currentExecutablePath is turned into the system's message text.
      return fail(windowsError("GetModuleFileNameW", static_cast<DWORD>(path.error().sysCode())));
    }
    return path;
  }

  Result<PowerShellProgram> powerShellProgram() override {
    std::vector<wchar_t> buffer(32768);
    const UINT length = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    // 0 means failure and a value at least the buffer size means the buffer was too small; both
    // are refused.
    if (length == 0 || length >= buffer.size()) {
      return fail(Error::plain(systemMessage(::GetLastError())));
    }
    // A fixed path under the system directory, never looked up on PATH.
    return PowerShellProgram{std::filesystem::path(std::wstring(buffer.data(), length)) /
                                 L"WindowsPowerShell" / L"v1.0" / L"powershell.exe",
                             PowerShellApartment::SingleThreaded};
  }

  Status createPrivateDirectory(const std::filesystem::path& path) override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kWorkDirectorySddl, SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
      return fail(Error::plain(systemMessage(::GetLastError())));
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    const std::wstring name = path.wstring();
    const BOOL created = ::CreateDirectoryW(name.c_str(), &attributes);
    // Read straight after CreateDirectoryW, before LocalFree can change the last error. An
    // existing path makes the call fail, as the interface requires.
    const DWORD error = ::GetLastError();
    ::LocalFree(descriptor);
    if (!created) {
      return fail(windowsError("mkdir " + pathText(path), error));
    }
    return {};
  }

  Result<std::unique_ptr<SetupFile>> createNewFile(const std::filesystem::path& path) override {
    // CREATE_NEW fails when the name exists, and share mode 0 keeps others from opening the file
    // while it is written; the literal path keeps device names as plain files.
    const std::wstring name = literalPath(path);
    HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return fail(windowsError("open " + pathText(path), ::GetLastError()));
    }
    return std::make_unique<WindowsSetupFile>(handle, path);
  }

  Status removeTree(const std::filesystem::path& path) override {
    std::error_code ec;
    // With an error_code, remove_all reports failure through ec instead of throwing; ec's message
    // becomes the error text.
    std::filesystem::remove_all(path, ec);
    if (ec) {
      return fail(Error::plain("remove " + pathText(path) + ": " + ec.message()));
    }
    return {};
  }

  Result<std::uint32_t> runAndWait(const std::filesystem::path& program,
                                   std::span<const std::string> arguments) override {
    auto process = createProcess(program, arguments, StandardHandles::Inherit);
    if (!process) {
      return fail(process.error());
    }
    // The Handle closes the process handle when this returns, after the wait.
    return waitForProcess(process->get());
  }

  Status start(const std::filesystem::path& program,
               std::span<const std::string> arguments) override {
    // The process handle is closed on return without waiting; the child keeps running.
    auto process = createProcess(program, arguments, StandardHandles::None);
    if (!process) {
      return fail(process.error());
    }
    return {};
  }

  Status randomBytes(std::span<std::uint8_t> out) override { return veraro::randomBytes(out); }
};

}  // namespace

std::unique_ptr<SetupSystem> makeSystemSetup() {
  return std::make_unique<WindowsSetupSystem>();
}

std::vector<std::string> programArguments(int /*argc*/, char** /*argv*/) {
  // argv holds the arguments in the ANSI code page; the wide command line
  // keeps every character.
  std::vector<std::string> args;
  int count = 0;
  // Index 0 is the program name and is skipped; a failed split gives an empty list, as if no
  // arguments were given.
  wchar_t** wide_args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide_args == nullptr) {
    return args;
  }
  for (int i = 1; i < count; ++i) {
    args.push_back(narrow(wide_args[i]));
  }
  ::LocalFree(wide_args);
  return args;
}

}  // namespace veraro
