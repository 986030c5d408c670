#pragma once

// The payload archive carried by the setup executable: a zip archive read
// from memory, its entries checked against the package rules and unpacked
// flat into the work directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "setup/setup_system.hpp"

namespace veraro {

inline constexpr std::uint64_t kMaxPayloadEntries = 32;
// 80 MiB: the largest recorded size of one entry, and the most copied.
inline constexpr std::uint64_t kMaxPayloadEntrySize = 83'886'080;

// A name that can only mean a file directly in the work directory: not
// empty, none of "/", "\" and ":", neither "." nor "..". Names that are not
// UTF-8 or hold a NUL are refused too: the system would read another name.
bool isPlainFileName(std::string_view name);

// What the file mode recorded in an entry says it is.
enum class EntryKind { Regular, Directory, SymbolicLink, Irregular };
// `version_made_by` names the creating system in its high byte; Unix (and
// macOS) creators keep a Unix mode in the high half of `external`, MS-DOS
// ones its attribute bits in the low byte; a name ending in "/" is a
// directory whatever the creator.
EntryKind payloadEntryKind(std::string_view name, std::uint16_t version_made_by,
                           std::uint32_t external);

// Unpacks `archive` into `directory` (which exists and is empty), entry by
// entry in archive order: more than kMaxPayloadEntries entries fail with
// "invalid installer payload" before anything is written; an entry whose
// name, kind or recorded size breaks the rules fails with "invalid payload
// entry" (the entries before it stay unpacked); archive, CRC and file errors
// carry the reader's or the system's reason.
Status unpackPayload(std::string_view archive, const std::filesystem::path& directory,
                     SetupSystem& system);

}  // namespace veraro
