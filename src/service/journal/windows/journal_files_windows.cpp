// The state directory and the journal looked at as themselves: their
// attributes without following a reparse point (a symbolic link or a
// junction), and the journal opened with FILE_FLAG_OPEN_REPARSE_POINT.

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
#include "service/journal/journal_files.hpp"

namespace veraro {

namespace {

Error journalFileError(const std::filesystem::path& path, std::string_view what) {
  return Error(Code::NetworkRecovery,
               "network journal: " + pathText(path) + ": " + std::string(what));
}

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

}  // namespace

Status checkStateDirectory(const std::filesystem::path& dir) {
  // The attributes of the name itself: a link or junction carries
  // FILE_ATTRIBUTE_REPARSE_POINT; its target is not looked at.
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(journalFileError(dir, "state directory")
                    .wrap(Error::fromWindows("GetFileAttributesW", ::GetLastError())));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(journalFileError(dir, "state directory is a link"));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(journalFileError(dir, "state directory is not a directory"));
  }
  return {};
}

Result<std::optional<std::string>> readJournalFile(const std::filesystem::path& path,
                                                   std::size_t limit) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target;
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory at the name open, so that it
  // is refused below rather than failing in some other way.
  const HANDLE opened =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD open_error = ::GetLastError();
    if (open_error == ERROR_FILE_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return fail(journalFileError(path, "open").wrap(Error::fromWindows("CreateFileW", open_error)));
  }
  Handle file(opened);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(journalFileError(path, "not a regular file"));
  }
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return fail(journalFileError(path, "file information")
                    .wrap(Error::fromWindows("GetFileInformationByHandle", ::GetLastError())));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(journalFileError(path, "a link, not a regular file"));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(journalFileError(path, "not a regular file"));
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32U) | info.nFileSizeLow;
  if (size > limit) {
    return fail(journalFileError(path, "larger than " + std::to_string(limit) + " bytes"));
  }
  // Up to limit + 1 bytes, in case the file grew after the check.
  std::string content;
  std::array<char, 65536> buffer{};
  while (content.size() <= limit) {
    const auto wanted = static_cast<DWORD>(std::min(buffer.size(), limit - content.size() + 1));
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), wanted, &got, nullptr)) {
      return fail(
          journalFileError(path, "read").wrap(Error::fromWindows("ReadFile", ::GetLastError())));
    }
    if (got == 0) {
      break;
    }
    content.append(buffer.data(), got);
  }
  if (content.size() > limit) {
    return fail(journalFileError(path, "larger than " + std::to_string(limit) + " bytes"));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace veraro
