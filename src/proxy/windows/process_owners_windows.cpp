// The process gate's questions answered by the system: IP Helper's TCP
// tables with their owning processes, and the process itself.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// IP Helper's headers need the Winsock definitions first.
#include <ws2ipdef.h>
//
#include <iphlpapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "proxy/process_gate.hpp"
#include "proxy/tcp_owner_table.hpp"

namespace veraro {
namespace {

// Buffer size in wide characters for the image path; a result that reaches it is refused below.
constexpr DWORD kImageNameUnits = 32768;

// Answers the gate's two questions from the running system: which process owns a loopback
// connection, and what that process is. It holds no state, so one shared instance serves every
// caller.
class WindowsProcessOwners final : public ProcessOwners {
 public:
  Result<std::uint32_t> socketOwner(const LocalConnection& connection) override {
    if (auto loopback = requireLoopback(connection); !loopback) {
      return fail(loopback.error());
    }
    const TcpTableFamily family = tcpTableFamily(connection);
    const ULONG af = family == TcpTableFamily::V4 ? kTcpTableFamilyV4 : kTcpTableFamilyV6;
    DWORD size = 0;
    // A first call with no buffer asks for the size. If the table grows before the second call,
    // that call fails and the connection is denied rather than retried.
    DWORD status = GetExtendedTcpTable(nullptr, &size, FALSE, af, TCP_TABLE_OWNER_PID_ALL, 0);
    // A size below the 4-byte row count or above kMaxTcpTableSize is refused before anything is
    // allocated.
    if ((status != ERROR_INSUFFICIENT_BUFFER && status != NO_ERROR) || size < 4 ||
        size > kMaxTcpTableSize) {
      return fail(Error(Code::Denied, "the TCP table's size")
                      .wrap(Error::fromWindows("GetExtendedTcpTable", status)));
    }
    std::vector<std::uint8_t> table(size);
    DWORD filled = size;
    status = GetExtendedTcpTable(table.data(), &filled, FALSE, af, TCP_TABLE_OWNER_PID_ALL, 0);
    // Only the filled part is parsed; a filled size beyond the buffer is refused so that the span
    // stays inside it.
    if (status != NO_ERROR || filled < 4 || filled > table.size()) {
      return fail(Error(Code::Denied, "the TCP table")
                      .wrap(Error::fromWindows("GetExtendedTcpTable", status)));
    }
    return findTcpOwner(std::span<const std::uint8_t>(table.data(), filled), family, connection);
  }

  Result<ProcessGrant> inspectProcess(std::uint32_t pid) override {
    if (pid == 0) {
      return fail(Code::Denied, "process 0");
    }
    const std::string which = "process " + std::to_string(pid);
    // Limited query rights suffice for the times, the exit code and the image name read below.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
      return fail(
          Error(Code::Denied, which).wrap(Error::fromWindows("OpenProcess", GetLastError())));
    }
    // Closes the handle on every return below.
    struct Closer {
      HANDLE handle;
      ~Closer() { CloseHandle(handle); }
    } closer{process};
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      return fail(
          Error(Code::Denied, which).wrap(Error::fromWindows("GetProcessTimes", GetLastError())));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
      return fail(Error(Code::Denied, which)
                      .wrap(Error::fromWindows("GetExitCodeProcess", GetLastError())));
    }
    // Only a process whose exit code is STILL_ACTIVE is taken as running; any other code denies.
    if (code != STILL_ACTIVE) {
      return fail(Code::Denied, which + " has ended");
    }
    std::wstring image(kImageNameUnits, L'\0');
    DWORD length = kImageNameUnits;
    // length goes in as the buffer size and comes back as the number of characters written,
    // without the terminator.
    if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) {
      return fail(Error(Code::Denied, which)
                      .wrap(Error::fromWindows("QueryFullProcessImageNameW", GetLastError())));
    }
    if (length >= kImageNameUnits) {
      return fail(Code::Denied, "the image name of " + which + " is too long");
    }
    image.resize(length);
    ProcessGrant grant;
    grant.pid = pid;
    // The creation time is joined from its two 32-bit halves into one count of 100-nanosecond
    // intervals.
    grant.created = (std::uint64_t{created.dwHighDateTime} << 32U) | created.dwLowDateTime;
    // Keeps only the image's file name: C:\Tools\app.exe gives app.exe.
    grant.name = pathText(std::filesystem::path(image).filename());
    return grant;
  }
};

}  // namespace

std::shared_ptr<ProcessOwners> systemProcessOwners() {
  // One instance is created on the first call and shared by every caller; the static's
  // initialization is thread-safe.
  static const std::shared_ptr<ProcessOwners> owners = std::make_shared<WindowsProcessOwners>();
  return owners;
}

}  // namespace veraro
