#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>

#include "base/files.hpp"

namespace veraro {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::CloseHandle(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Error windowsError(const char* step, const std::filesystem::path& path, DWORD code) {
  return Error::fromWindows(std::string(step) + " " + pathText(path), code);
}

}  // namespace

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
  // The sharing of a C runtime stream opened for reading. Without
  // FILE_FLAG_BACKUP_SEMANTICS a directory does not open at all.
  const HANDLE opened =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    return fail(windowsError("open", path, ::GetLastError()));
  }
  Handle file(opened);
  // A pipe or a device (NUL, CON) is no configuration, even when it reads;
  // a pipe's read may wait for ever.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(Error::plain("not a regular file: " + pathText(path)));
  }

  // Read in pieces so that a generous limit costs nothing for a small file;
  // up to limit + 1 tells a longer file from one of exactly `limit`.
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() <= limit) {
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), limit - content.size() + 1));
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), wanted, &got, nullptr)) {
      return fail(windowsError("read", path, ::GetLastError()));
    }
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), got);
  }
  if (content.size() > limit) {
    return fail(Error::plain("file too large: " + pathText(path)));
  }
  return content;
}

}  // namespace veraro
