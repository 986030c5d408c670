/*
 * Unpacks the installer payload, a zip archive held in memory, into a directory through
 * SetupSystem. Archive gives minizip a set of callbacks over a Memory cursor, so the reader works
 * on the caller's bytes and never on a disk file. unpackPayload walks the archive directory and
 * rejects any entry whose name is not a plain file name, that is not a regular file, or whose size
 * exceeds kMaxPayloadEntrySize. It copies each accepted entry through EntryStream and copyEntry
 * into a file that createNewFile makes. Any failure ends the unpacking at that entry with a "zip:
 * ..." or "invalid ..." error.
 */
#include "setup/payload_archive.hpp"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace veraro {
namespace {

// --- minizip over a read-only byte range -------------------------------------

struct Memory {
  // data points into the caller's bytes, which must outlive the Archive; position is the read
  // cursor and stays within 0..size.
  const char* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
};

// unzOpen2_64 passes &memory_ in place of a file name; returning it makes the Memory itself the
// stream that every other callback receives.
voidpf openMemory(voidpf /*opaque*/, const void* name, int /*mode*/) {
  return const_cast<void*>(name);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

uLong readMemory(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
  auto* memory = static_cast<Memory*>(stream);
  // At the end, left is 0, so nothing is copied and 0 is returned, which the reader takes as the
  // end of the data.
  const std::uint64_t left = memory->size - memory->position;
  const std::uint64_t count = std::min<std::uint64_t>(size, left);
  std::memcpy(buffer, memory->data + memory->position, count);
  memory->position += count;
  return static_cast<uLong>(count);
}

// Returning 0 reports that nothing was written.
uLong writeMemory(voidpf /*opaque*/, voidpf /*stream*/, const void* /*buffer*/, uLong /*size*/) {
  return 0;  // read-only
}

ZPOS64_T tellMemory(voidpf /*opaque*/, voidpf stream) {
  return static_cast<Memory*>(stream)->position;
}

long seekMemory(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* memory = static_cast<Memory*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = memory->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = memory->size;
      break;
    default:
      return -1;
  }
  // The test is written so that base + offset cannot overflow. For example, with size 100,
  // SEEK_CUR at position 90 with offset 20 fails, while SEEK_END with offset 0 lands on 100.
  if (offset > memory->size || base > memory->size - offset) {
    return -1;
  }
  memory->position = base + offset;
  return 0;
}

// Nothing is released because the bytes belong to the caller; no error state is kept, so
// errorMemory always reports none.
int closeMemory(voidpf /*opaque*/, voidpf /*stream*/) {
  return 0;
}
int errorMemory(voidpf /*opaque*/, voidpf /*stream*/) {
  return 0;
}

// The reader's result codes as text.
std::string readerReason(int code) {
  switch (code) {
    case UNZ_ERRNO:
      return "read error";
    case UNZ_EOF:
      return "unexpected end of data";
    case UNZ_PARAMERROR:
      return "bad parameter";
    case UNZ_BADZIPFILE:
      return "not a valid zip file";
    case UNZ_INTERNALERROR:
      return "internal error";
    case UNZ_CRCERROR:
      return "checksum error";
    case Z_DATA_ERROR:
      return "corrupt compressed data";
    case Z_MEM_ERROR:
      return "out of memory";
    case Z_STREAM_ERROR:
      return "unsupported compression";
    default:
      return "error " + std::to_string(code);
  }
}

std::unexpected<Error> readerError(std::string_view what, int code) {
  return fail(Error::plain("zip: " + std::string(what) + ": " + readerReason(code)));
}

class Archive {
 public:
  explicit Archive(std::string_view bytes) : memory_{bytes.data(), bytes.size(), 0} {}
  // Copying is deleted because the reader keeps the address of memory_; a copy would leave its
  // handle pointing at the original's cursor.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (file_ != nullptr) {
      unzClose(file_);
    }
  }

  Status open() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = openMemory;
    functions.zread_file = readMemory;
    functions.zwrite_file = writeMemory;
    functions.ztell64_file = tellMemory;
    functions.zseek64_file = seekMemory;
    functions.zclose_file = closeMemory;
    functions.zerror_file = errorMemory;
    functions.opaque = nullptr;
    // On success, file_ is closed by the destructor; open must succeed before handle is used.
    file_ = unzOpen2_64(&memory_, &functions);
    if (file_ == nullptr) {
      return fail(Error::plain("zip: not a valid zip file"));
    }
    return {};
  }

  [[nodiscard]] unzFile handle() const { return file_; }

 private:
  Memory memory_;
  unzFile file_ = nullptr;
};

// The entry's data stream, closed on every way out; closing reports the
// CRC check once the whole entry has been read.
class EntryStream {
 public:
  explicit EntryStream(unzFile file) : file_(file) {}
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  // Closing here is needed only when open succeeded and close was not called.
  ~EntryStream() {
    if (open_) {
      unzCloseCurrentFile(file_);
    }
  }
  Status open() {
    if (int rc = unzOpenCurrentFile(file_); rc != UNZ_OK) {
      return readerError("open entry", rc);
    }
    open_ = true;
    return {};
  }
  Status close() {
    // open_ is cleared first, so the destructor does not retry a close that failed.
    open_ = false;
    if (int rc = unzCloseCurrentFile(file_); rc != UNZ_OK) {
      return readerError("read entry", rc);
    }
    return {};
  }

 private:
  unzFile file_;
  bool open_ = false;
};

// Copies the entry's data into `out`, at most kMaxPayloadEntrySize bytes.
Status copyEntry(unzFile file, SetupFile& out) {
  std::vector<char> buffer(std::size_t{1} << 16);
  std::uint64_t copied = 0;
  for (;;) {
    // A negative result is a reader error code; zero marks the end of the entry's data.
    const int got = unzReadCurrentFile(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got < 0) {
      return readerError("read entry", got);
    }
    if (got == 0) {
      return {};
    }
    copied += static_cast<std::uint64_t>(got);
    // The limit counts the bytes actually decompressed, so data longer than the header's declared
    // size still stops here, before the piece that crosses the limit is written.
    if (copied > kMaxPayloadEntrySize) {
      return fail(Error::plain("zip: entry larger than " + std::to_string(kMaxPayloadEntrySize) +
                               " bytes"));
    }
    if (auto written = out.write({buffer.data(), static_cast<std::size_t>(got)}); !written) {
      return written;
    }
  }
}

// Lead bytes from 0x80 to 0xBF and from 0xF8 to 0xFF fail the tests below, as does any sequence
// cut short by the end of the text or any continuation byte without the 10 prefix.
bool isUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3Fu);
    }
    // kSmallest is indexed by sequence length and holds the smallest code point that needs that
    // length. For example, C0 80 decodes to 0, which is below 0x80, so this overlong form is
    // rejected; ED A0 80 decodes to 0xD800, a surrogate, and is rejected too.
    static constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

// The set passed to find_first_of has length 4, so the NUL byte is included. Names containing /,
// \, : or NUL are refused, as are "", "." and "..". For example, "a.ps1" passes and "sub/a.ps1"
// does not.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos &&
         isUtf8(name);
}

EntryKind payloadEntryKind(std::string_view name, std::uint16_t version_made_by,
                           std::uint32_t external) {
  // A trailing slash marks a directory whatever the creator system says.
  if (!name.empty() && name.back() == '/') {
    return EntryKind::Directory;
  }
  constexpr unsigned kCreatorFat = 0;
  constexpr unsigned kCreatorUnix = 3;
  constexpr unsigned kCreatorNtfs = 11;
  constexpr unsigned kCreatorVfat = 14;
  constexpr unsigned kCreatorMacOSX = 19;
  // The high byte of version made by names the system that wrote the entry. Unix and macOS entries
  // keep the file mode in the high 16 bits of the external attributes. For example, 0x81A40000
  // gives 0100644, which masks to 0100000, a regular file.
  switch (version_made_by >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX: {
      constexpr std::uint32_t kTypeMask = 0170000;
      switch ((external >> 16) & kTypeMask) {
        case 0:  // no type bits: a regular file
        case 0100000:
          return EntryKind::Regular;
        case 0040000:
          return EntryKind::Directory;
        case 0120000:
          return EntryKind::SymbolicLink;
        default:  // devices, pipes, sockets
          return EntryKind::Irregular;
      }
    }
    case kCreatorFat:
    case kCreatorNtfs:
    case kCreatorVfat: {
      constexpr std::uint32_t kDirectoryAttribute = 0x10;
      // FAT-family creators mark only directories, using attribute bit 0x10; anything else is
      // regular.
      return (external & kDirectoryAttribute) != 0 ? EntryKind::Directory : EntryKind::Regular;
    }
    default:
      // Other creators give no usable type and are taken as regular files.
      return EntryKind::Regular;
  }
}

Status unpackPayload(std::string_view bytes, const std::filesystem::path& directory,
                     SetupSystem& system) {
  Archive archive(bytes);
  if (auto opened = archive.open(); !opened) {
    return opened;
  }
  unzFile file = archive.handle();
  unz_global_info64 global{};
  if (int rc = unzGetGlobalInfo64(file, &global); rc != UNZ_OK) {
    return readerError("read directory", rc);
  }
  // The entry count is checked before any file is made, so an archive over kMaxPayloadEntries
  // writes nothing.
  if (global.number_entry > kMaxPayloadEntries) {
    return fail(Error::plain("invalid installer payload"));
  }
  // An archive with no entries succeeds and writes nothing.
  if (global.number_entry == 0) {
    return {};
  }

  // Reaching the end of the entry list is the normal, successful way out of the loop.
  for (int rc = unzGoToFirstFile(file);; rc = unzGoToNextFile(file)) {
    if (rc == UNZ_END_OF_LIST_OF_FILE) {
      return {};
    }
    if (rc != UNZ_OK) {
      return readerError("read directory", rc);
    }
    unz_file_info64 info{};
    // The first call reads only the header, to learn the name's length; the second fills a string
    // of that length.
    if (int got = unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        got != UNZ_OK) {
      return readerError("read directory", got);
    }
    std::string name(info.size_filename, '\0');
    if (int got = unzGetCurrentFileInfo64(file, &info, name.data(), info.size_filename, nullptr, 0,
                                          nullptr, 0);
        got != UNZ_OK) {
      return readerError("read directory", got);
    }
    // This checks the size the header declares; copyEntry enforces the same limit on the real
    // data.
    if (!isPlainFileName(name) ||
        payloadEntryKind(name, static_cast<std::uint16_t>(info.version),
                         static_cast<std::uint32_t>(info.external_fa)) != EntryKind::Regular ||
        info.uncompressed_size > kMaxPayloadEntrySize) {
      return fail(Error::plain("invalid payload entry"));
    }

    EntryStream stream(file);
    if (auto opened = stream.open(); !opened) {
      return opened;
    }
    auto created = system.createNewFile(directory / utf8Path(name));
    if (!created) {
      return fail(created.error());
    }
    SetupFile& out = **created;
    // The output is closed even when copying failed, and a copy error is reported ahead of a close
    // error.
    Status copied = copyEntry(file, out);
    Status closed = out.close();
    if (!copied) {
      return copied;
    }
    if (!closed) {
      return closed;
    }
    // The stream is closed only after the whole entry has been read, so a CRC mismatch surfaces
    // here, after the file has already been written.
    if (auto read = stream.close(); !read) {
      return read;
    }
  }
}

}  // namespace veraro
