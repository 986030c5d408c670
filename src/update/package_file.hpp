#pragma once

// The files of a download: a private directory of its own and the package
// file, created new (never an existing file or link) and readable by the
// user alone. linux/ and windows/ implement them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace veraro {

// Creates `dir` and its missing parents; `dir` itself gets mode 0700 (its
// owner alone) when this call creates it.
Status createPrivateDirectories(const std::filesystem::path& dir);

// Creates a new directory `prefix` + random suffix in `parent`, mode 0700.
Result<std::filesystem::path> createPrivateTempDirectory(const std::filesystem::path& parent,
                                                         std::string_view prefix);

class PackageFile {
 public:
  // Creates `path` new and exclusively (an existing name, a link included,
  // fails), mode 0600, for writing.
  static Result<PackageFile> createNew(const std::filesystem::path& path);
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  // Writes all of `bytes`; a failed or short write is an error.
  Status write(std::span<const std::uint8_t> bytes);
  // Flushes the file to disk and closes it.
  Status finish();

 private:
  explicit PackageFile(std::intptr_t native) : native_(native) {}
  void close();
  std::intptr_t native_ = -1;
};

}  // namespace veraro
