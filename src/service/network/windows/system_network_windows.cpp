// The account, the system directory, the trust check, file attributes and
// IP Helper's LUID conversion for the Windows network platform.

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

#include <string>

#include "base/files.hpp"
#include "control/accounts.hpp"
#include "service/network/windows/system_network_windows.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {
namespace {

// GetSystemDirectoryW's buffer, in characters.
constexpr UINT kSystemDirectoryBuffer = 32768;

// Answers each WindowsNetworkSystem question with one Win32 call and keeps no state of its own.
class SystemWindowsNetwork final : public WindowsNetworkSystem {
 public:
  // The SID of the account this process runs under; openWindowsNetwork accepts only "S-1-5-18".
  Result<std::string> processSID() override { return veraro::processSID(::GetCurrentProcessId()); }

  Result<std::filesystem::path> systemDirectory() override {
    std::wstring buffer(kSystemDirectoryBuffer, L'\0');
    const UINT length = ::GetSystemDirectoryW(buffer.data(), kSystemDirectoryBuffer);
    // GetSystemDirectoryW returns 0 on failure and, when the buffer is too small, the size it
    // needs, so a length at or above the buffer size means truncation. That case sets no last
    // error of its own, so ERROR_INSUFFICIENT_BUFFER is reported instead.
    if (length == 0 || length >= kSystemDirectoryBuffer) {
      const DWORD error = length == 0 ? ::GetLastError() : ERROR_INSUFFICIENT_BUFFER;
      return fail(Error(Code::Config, "system directory")
                      .wrap(Error::fromWindows("GetSystemDirectoryW", error)));
    }
    // On success the length excludes the terminator: a 19-character directory returns 19, and the
    // resize drops the trailing zeros so the path has no embedded nulls.
    buffer.resize(length);
    return std::filesystem::path(buffer);
  }

  Status validateStateDirectory(const std::filesystem::path& dir) override {
    return validateServiceDirectory(dir);
  }

  Result<PathEntry> pathEntry(const std::filesystem::path& path) override {
    // The attributes of the name itself: a reparse point is not followed.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      // Only these two errors mean Missing; any other failure, such as access denied, is an error
      // and not an absent file.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return PathEntry::Missing;
      }
      return fail(Error::fromWindows("GetFileAttributesW " + pathText(path), error));
    }
    // A directory, a reparse point such as a link or junction, or a device counts as Other; every
    // other name is a regular file.
    constexpr DWORD kNotAFile =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return (attributes & kNotAFile) == 0 ? PathEntry::RegularFile : PathEntry::Other;
  }

  // The 64-bit LUID fills NET_LUID's Value and IP Helper maps it; any nonzero status, such as for
  // an adapter that is gone, is a Windows error.
  Result<std::uint32_t> interfaceIndex(std::uint64_t luid) override {
    NET_LUID net_luid{};
    net_luid.Value = luid;
    NET_IFINDEX index = 0;
    const DWORD status = ::ConvertInterfaceLuidToIndex(&net_luid, &index);
    if (status != NO_ERROR) {
      return fail(Error::fromWindows("ConvertInterfaceLuidToIndex", status));
    }
    return static_cast<std::uint32_t>(index);
  }
};

}  // namespace

std::unique_ptr<WindowsNetworkSystem> makeSystemWindowsNetwork() {
  return std::make_unique<SystemWindowsNetwork>();
}

}  // namespace veraro
