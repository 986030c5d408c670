// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "base/files.hpp"
#include "base/random.hpp"
#include "update/package_file.hpp"
#include "update/updater.hpp"

namespace veraro {

// Creates `dir` and any missing parents; a directory that already exists is not an error. A
// failure's code is reported as a Windows error number.
Status createPrivateDirectories(const std::filesystem::path& dir) {
  // The user's roaming profile already admits the user alone; the
  // directories inherit that.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return fail(
        Error::fromWindows("create " + pathText(dir), static_cast<std::uint32_t>(ec.value())));
  }
  return {};
}

Result<std::filesystem::path> createPrivateTempDirectory(const std::filesystem::path& parent,
                                                         std::string_view prefix) {
  // Up to eight random names are tried. A name that already exists only moves on to the next try.
  // Any other error ends the search at once, so the path returned is always a directory this call
  // created.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) {
      return fail(suffix.error());
    }
    auto path = parent / (std::string(prefix) + *suffix);
    if (CreateDirectoryW(path.c_str(), nullptr) != 0) {
      return path;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      return fail(Error::fromWindows("create " + pathText(path), err));
    }
  }
  return fail(Error::plain("no free temporary name in " + pathText(parent)));
}

// CREATE_NEW fails if the path exists, and share mode 0 keeps every other opener out until the
// handle closes. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points to.
// The handle is kept as an integer, with -1 meaning closed.
Result<PackageFile> PackageFile::createNew(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail(Error::fromWindows("create " + pathText(path), GetLastError()));
  }
  return PackageFile(reinterpret_cast<std::intptr_t>(file));
}

PackageFile::PackageFile(PackageFile&& other) noexcept : native_(other.native_) {
  // Leaving -1 in the source stops its destructor from closing the handle that now belongs here.
  other.native_ = -1;
}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    // The handle this object held is closed before it takes the other's, so nothing leaks.
    close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

PackageFile::~PackageFile() {
  close();
}

void PackageFile::close() {
  if (native_ != -1) {
    CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = -1;
  }
}

Status PackageFile::write(std::span<const std::uint8_t> bytes) {
  if (native_ == -1) {
    return fail(Error::plain("write: the package file is closed"));
  }
  while (!bytes.empty()) {
    // Each call writes at most 1 MiB (1 << 20 bytes) so the count fits a DWORD. For example, 2.5
    // MiB takes three calls of 1 MiB, 1 MiB and 0.5 MiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    DWORD written = 0;
    if (WriteFile(reinterpret_cast<HANDLE>(native_), bytes.data(), want, &written, nullptr) == 0) {
      return fail(Error::fromWindows("write the package", GetLastError()));
    }
    // A call that succeeds but writes nothing would otherwise loop forever.
    if (written == 0) {
      return fail(Error::plain("write the package: nothing written"));
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

Status PackageFile::finish() {
  if (native_ == -1) {
    return fail(Error::plain("finish: the package file is closed"));
  }
  HANDLE file = reinterpret_cast<HANDLE>(native_);
  // The object counts as closed before the flush, so the handle is closed exactly once even when a
  // step fails.
  native_ = -1;
  const bool flushed = FlushFileBuffers(file) != 0;
  // The flush error is read before CloseHandle, which may overwrite the last error. A close
  // failure is reported ahead of a flush failure.
  const DWORD flush_err = GetLastError();
  if (CloseHandle(file) == 0) {
    return fail(Error::fromWindows("close the package", GetLastError()));
  }
  if (!flushed) {
    return fail(Error::fromWindows("flush the package", flush_err));
  }
  return {};
}

Result<std::filesystem::path> defaultUpdateDirectory() {
  PWSTR roaming = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming);
  if (FAILED(hr)) {
    // The buffer is freed on failure too, since the call may still have set it.
    CoTaskMemFree(roaming);
    return fail(Error(Code::Config, "no roaming application data folder"));
  }
  std::filesystem::path dir(roaming);
  CoTaskMemFree(roaming);
  return dir / L"VERARO" / L"updates";
}

}  // namespace veraro
