#pragma once

// The file-system checks of the state directory and the journal, done
// without following links: a link planted at either name would make the
// service read, or later replace, a file somewhere else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace veraro {

// `dir` is a directory itself, not a link (or junction) to one. Refusal:
// Code::NetworkRecovery.
Status checkStateDirectory(const std::filesystem::path& dir);

// The bytes of the journal at `path`, opened without following a link;
// nullopt when there is none. A link, anything but a regular file, or more
// than `limit` bytes is refused, as is any other failure to open or read it:
// Code::NetworkRecovery.
Result<std::optional<std::string>> readJournalFile(const std::filesystem::path& path,
                                                   std::size_t limit);

}  // namespace veraro
