#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace veraro {

// A path as UTF-8 text for error details and logs; never fails.
std::string pathText(const std::filesystem::path& path);

// Reads a whole regular file (links followed) but no more than `limit`
// bytes: it reads up to limit + 1 so that a longer file is told apart from
// one of exactly `limit`. Too long → Error(Code::None, "file too large:
// <path>"); anything but a regular file (a FIFO, a device, a directory) is
// refused without waiting on it, Error(Code::None, "not a regular file:
// <path>"); I/O failures carry the system's error (errno, or the Windows
// error code).
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit);

struct ReplaceOptions {
  // Permission bits of the new file (POSIX); on Windows the directory's
  // inherited security applies.
  std::filesystem::perms perms =
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  // Prefix of the temporary name; the name is prefix + random + ".tmp".
  std::string_view temp_prefix = ".tmp-";
};

// A replace that put the new file in place.
struct Replaced {
  // Set when the new name may not survive a crash: the directory could not
  // be flushed after the rename (POSIX). Readers already see the new file, so
  // the replace is done all the same; this says only that it is not yet
  // durable.
  std::optional<Error> not_durable;

  [[nodiscard]] bool durable() const { return !not_durable.has_value(); }
};

// Replaces `path` in one step: a temporary file in the same directory, the
// bytes written and flushed to disk, then moved over the target (rename and
// an fsync of the directory on POSIX, MoveFileExW with REPLACE_EXISTING |
// WRITE_THROUGH on Windows). On every failure the old file is untouched and
// the temporary name is removed; once the new file is in place the result is
// a success, durable or not.
Result<Replaced> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                             const ReplaceOptions& options = {});

}  // namespace veraro
