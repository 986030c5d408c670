#pragma once

// Zip archives for the payload tests, written with minizip: each entry's
// name, data, creator and recorded mode chosen by the test, and header
// fields patched afterwards to make archives a writer would not.

#include <minizip/zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veraro::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  // Unix creator, mode 0600 and no type bits, as the package builder writes.
  std::uint16_t version_made_by = (3 << 8) | 20;
  std::uint32_t external = 0600u << 16;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  TempDir dir("veraro-zip");
  const std::filesystem::path path = dir.path() / "fixture.zip";
  zipFile zip = zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    throw std::runtime_error("zipOpen64 failed");
  }
  for (const ZipEntry& entry : entries) {
    zip_fileinfo info{};
    info.dosDate = 0x28210000;
    info.external_fa = entry.external;
    if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0, entry.version_made_by, 0,
                                0) != ZIP_OK ||
        (!entry.data.empty() &&
         zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
             ZIP_OK) ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      throw std::runtime_error("cannot write zip entry " + entry.name);
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK) {
    throw std::runtime_error("zipClose failed");
  }
  return readFile(path);
}

// Sets a 32-bit field of every local and central header of the entry named
// `name`: the CRC-32 or the uncompressed size.
enum class ZipField { Crc32, UncompressedSize };

inline void patchZip(std::string& zip, const std::string& name, ZipField field,
                     std::uint32_t value) {
  auto put32 = [&zip](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      zip[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  auto get16 = [&zip](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
           (static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8);
  };
  int patched = 0;
  for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0 && zip.compare(at + 30, name.size(), name) == 0 &&
        get16(at + 26) == name.size()) {
      put32(at + (field == ZipField::Crc32 ? 14 : 22), value);
      ++patched;
    } else if (zip.compare(at, 4, "PK\x01\x02") == 0 &&
               zip.compare(at + 46, name.size(), name) == 0 && get16(at + 28) == name.size()) {
      put32(at + (field == ZipField::Crc32 ? 16 : 24), value);
      ++patched;
    }
  }
  if (patched != 2) {
    throw std::runtime_error("patched " + std::to_string(patched) + " headers of " + name);
  }
}

}  // namespace veraro::testing
