// Process users and the installed-service check through tokens and the
// service control manager.

#include <windows.h>
// sddl.h needs the definitions of windows.h first.
#include <sddl.h>

#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "control/accounts.hpp"
#include "control/windows/control_pipe.hpp"

namespace veraro {
namespace {

using windows_control::UniqueHandle;

// The service whose running process installedServicePID compares against.
constexpr wchar_t kServiceName[] = L"VERARO";
constexpr wchar_t kLocalSystemAccount[] = L"LocalSystem";
// A configuration larger than this makes QueryServiceConfigW fail, and the check then gives false.
constexpr DWORD kServiceConfigBufferSize = 8192;

// Owns a service control manager handle and closes it when destroyed; a null handle is allowed and
// is not closed.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (handle_ != nullptr) {
      ::CloseServiceHandle(handle_);
    }
  }
  [[nodiscard]] SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// A Code::Denied error that wraps the Windows error code under the same operation name.
Error denied(const std::string& what, DWORD error) {
  return Error(Code::Denied, what).wrap(Error::fromWindows(what, error));
}

}  // namespace

namespace windows_control {

// The string form is allocated by Windows, copied into `out` and then freed.
Result<std::string> sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) {
    return fail(denied("ConvertSidToStringSidA", ::GetLastError()));
  }
  std::string out(text);
  ::LocalFree(text);
  return out;
}

// The first call, with no buffer, only reports the size needed; a size of 0 means the query
// failed.
Result<std::string> tokenUserSID(HANDLE token) {
  DWORD needed = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed == 0) {
    return fail(denied("GetTokenInformation", ::GetLastError()));
  }
  // TOKEN_USER holds pointers: keep the buffer aligned for them.
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
    return fail(denied("GetTokenInformation", ::GetLastError()));
  }
  // The SID points into `buffer`, so it is turned into text before the buffer goes.
  return sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace windows_control

Result<std::string> processSID(std::uint32_t pid) {
  // The process and token handles are owned, so they are closed on every return path.
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    return fail(denied("OpenProcess", ::GetLastError()));
  }
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
    return fail(denied("OpenProcessToken", ::GetLastError()));
  }
  UniqueHandle token(raw_token);
  return windows_control::tokenUserSID(token.get());
}

// True only when the service is running in its own process with PID `pid` and its configured
// account is exactly LocalSystem. Any failed step gives false, not an error.
bool installedServicePID(std::uint32_t pid) {
  // PID 0 never matches.
  if (pid == 0) {
    return false;
  }
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    return false;
  }
  ServiceHandle service(
      ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) {
    return false;
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof status, &needed)) {
    return false;
  }
  // The status and the configuration must both say own-process; a shared process would not tie the
  // PID to this service.
  if (status.dwServiceType != SERVICE_WIN32_OWN_PROCESS ||
      status.dwCurrentState != SERVICE_RUNNING || status.dwProcessId != pid) {
    return false;
  }

  // The configuration holds pointers into the same buffer: keep it aligned.
  std::vector<std::uint64_t> buffer(kServiceConfigBufferSize / sizeof(std::uint64_t));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service.get(), config, kServiceConfigBufferSize, &needed)) {
    return false;
  }
  if (config->dwServiceType != SERVICE_WIN32_OWN_PROCESS || config->lpServiceStartName == nullptr) {
    return false;
  }
  // The account text must lie, terminated, inside the returned buffer.
  const auto* begin = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const auto* end = begin + kServiceConfigBufferSize;
  const auto* account = reinterpret_cast<const std::uint8_t*>(config->lpServiceStartName);
  // The account pointer must lie inside the buffer before it is read.
  if (account < begin || account >= end) {
    return false;
  }
  // For example, an account 8000 bytes into the 8192-byte buffer leaves 96 wide characters of
  // room. If wcsnlen returns 96, no terminator was found.
  const auto room = static_cast<std::size_t>(end - account) / sizeof(wchar_t);
  const std::size_t length = ::wcsnlen(config->lpServiceStartName, room);
  if (length == room) {
    return false;
  }
  // The comparison is exact and case-sensitive.
  return std::wstring_view(config->lpServiceStartName, length) == kLocalSystemAccount;
}

}  // namespace veraro
