#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/files.hpp"

namespace veraro {

// Flushes a directory's entries to disk after a rename into it.
using DirectorySync = std::function<Status(const std::filesystem::path& directory)>;

// fsync of the directory.
Status syncDirectory(const std::filesystem::path& directory);

// replaceFile with the directory flushed by `sync`: tests make it fail.
Result<Replaced> replaceFile(const std::filesystem::path& path, std::string_view bytes,
                             const ReplaceOptions& options, const DirectorySync& sync);

}  // namespace veraro
