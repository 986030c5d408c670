#include <windows.h>

#include <string>

#include "base/process.hpp"

namespace veraro {

Result<std::filesystem::path> currentExecutablePath() {
  // GetModuleFileNameW truncates silently apart from the error code, so grow
  // the buffer until the name fits (long paths reach 32,767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    DWORD error = GetLastError();
    if (length == 0) {
      return std::unexpected(Error::fromWindows("GetModuleFileNameW", error));
    }
    if (length < buffer.size() && error != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 65536) {
      return std::unexpected(Error::fromWindows("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace veraro
