#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace veraro {

// Accepts `dir` only when it, and every directory above it up to the volume
// root, can be changed by nobody but the system and the administrators.
// Every refusal is Code::Denied; the error names the path and the step but
// carries no system cause. A refusal changes nothing on disk.
//
// Windows: owner and access list of each element; Linux: owner and mode bits
// of each element, read without following links (see the platform files).
Status validateServiceDirectory(const std::filesystem::path& dir);

// Exclusive use of a directory by one holder at a time: the open lock file
// `dir/update.lock`. The lock lasts while the file stays open; destroying or
// closing the UpdateLock releases it. The file itself is never deleted.
class UpdateLock {
 public:
  // Takes ownership of a platform handle (a HANDLE on Windows, a file
  // descriptor on Linux); -1 holds nothing.
  explicit UpdateLock(std::intptr_t native) : native_(native) {}
  UpdateLock(UpdateLock&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
  UpdateLock& operator=(UpdateLock&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.native_;
      other.native_ = kNone;
    }
    return *this;
  }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() { close(); }

  [[nodiscard]] bool held() const { return native_ != kNone; }
  // Releases the lock now; a no-op when nothing is held.
  void close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_;
};

// Opens or creates `dir/update.lock` for this holder alone. Another holder
// has it → Code::UpdateBusy; any other failure (the directory is missing,
// the name is a directory or a link, ...) → Code::Recovery. The error names
// the path and the step but carries no system cause.
Result<UpdateLock> lockUpdateDirectory(const std::filesystem::path& dir);

}  // namespace veraro
