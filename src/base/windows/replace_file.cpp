/*
 * Replaces a file's content on Windows by writing the bytes to a new, randomly named file in the
 * target's directory and then moving that file over the target. TempFile owns the handle and the
 * temporary name: on any early return its destructor closes the handle and deletes the file, and
 * release after a successful move stops the deletion. Because the steps run as write, flush, close
 * and then move, the target name only receives a file whose bytes were all written and flushed.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/random.hpp"

namespace veraro {

namespace {

// Closes the handle and deletes the temporary name unless released.
class TempFile {
 public:
  TempFile(HANDLE handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // close() sets the handle to INVALID_HANDLE_VALUE, so a handle closed earlier is not closed a
  // second time here.
  ~TempFile() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle_);
    }
    if (!path_.empty()) {
      ::DeleteFileW(path_.c_str());
    }
  }

  HANDLE handle() const { return handle_; }
  // Closes the handle; returns the error of a failed close, else 0.
  DWORD close() {
    // The handle is marked closed even when CloseHandle fails, so the destructor does not try it
    // again.
    const BOOL closed = ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed ? 0 : ::GetLastError();
  }
  // The name now belongs to the target; nothing to delete any more.
  void release() { path_.clear(); }

 private:
  HANDLE handle_;
  std::filesystem::path path_;
};

Error windowsError(const char* step, const std::filesystem::path& path, DWORD code) {
  return Error::fromWindows(std::string(step) + " " + pathText(path), code);
}

}  // namespace

Result<Replaced> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                             const ReplaceOptions& options) {
  std::filesystem::path directory = path.parent_path();
  // A bare file name puts the temporary file in the current directory, beside the target.
  if (directory.empty()) {
    directory = L".";
  }
  auto suffix = randomHex(8);
  if (!suffix) {
    return fail(suffix.error());
  }
  // The temporary file sits in the target's own directory, so the move stays within one volume;
  // CREATE_NEW below fails rather than overwrite an existing file of that random name.
  const std::filesystem::path temp_path =
      directory / std::filesystem::path(std::string(options.temp_prefix) + *suffix + ".tmp");

  // The new file takes the security inherited from its directory.
  const HANDLE handle = ::CreateFileW(temp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(windowsError("create", temp_path, ::GetLastError()));
  }
  TempFile temp(handle, temp_path);

  std::size_t written = 0;
  while (written < bytes.size()) {
    // WriteFile takes a DWORD count, so the bytes go in pieces of at most 1 GiB, and the loop
    // carries on after a partial write.
    const auto chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, std::size_t{1} << 30));
    DWORD done = 0;
    if (!::WriteFile(temp.handle(), bytes.data() + written, chunk, &done, nullptr)) {
      return fail(windowsError("write", temp_path, ::GetLastError()));
    }
    // A write that succeeds without progress would repeat for ever, so it is reported as an error.
    if (done == 0) {
      return fail(windowsError("write", temp_path, ERROR_WRITE_FAULT));
    }
    written += done;
  }
  // The data reaches the disk before the target's name is moved onto it.
  if (!::FlushFileBuffers(temp.handle())) {
    return fail(windowsError("flush", temp_path, ::GetLastError()));
  }
  if (const DWORD close_error = temp.close(); close_error != 0) {
    return fail(windowsError("close", temp_path, close_error));
  }
  if (!::MoveFileExW(temp_path.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(windowsError("move", path, ::GetLastError()));
  }
  temp.release();
  // MOVEFILE_WRITE_THROUGH returns once the move is on disk.
  return Replaced{};
}

}  // namespace veraro
