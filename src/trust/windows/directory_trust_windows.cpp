// The directory trust check through security descriptors, and the lock file
// as a handle that shares nothing.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// aclapi.h and sddl.h need the definitions of windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <string>

#include "base/files.hpp"
#include "trust/directory_trust.hpp"
#include "trust/windows/system_security_source.hpp"

namespace veraro {
namespace {

// Frees what the security functions allocate, on every path out.
class LocalMemory {
 public:
  explicit LocalMemory(HLOCAL memory) : memory_(memory) {}
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_ != nullptr) {
      ::LocalFree(memory_);
    }
  }

 private:
  HLOCAL memory_;
};

std::optional<std::string> sidText(PSID sid) {
  LPSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidA(sid, &text)) {
    return std::nullopt;
  }
  const LocalMemory owned(text);
  return std::string(text);
}

class SystemSecuritySource final : public SecuritySource {
 public:
  Result<EntryKind> entryKind(const std::wstring& path) const override {
    // GetFileAttributesW describes a reparse point itself, not its target.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return fail(Error::fromWindows("GetFileAttributesW", ::GetLastError()));
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return EntryKind::Link;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Directory : EntryKind::Other;
  }

  Result<DirectorySecurity> security(const std::wstring& path) const override {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = ::GetNamedSecurityInfoW(
        path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
      return fail(Error::fromWindows("GetNamedSecurityInfoW", status));
    }
    // Owner and access list point into the descriptor: copy out, then free.
    const LocalMemory owned(descriptor);
    DirectorySecurity out;
    out.owner = sidText(owner);
    if (dacl == nullptr) {
      return out;
    }
    out.entries.emplace();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) {
        return fail(Error::fromWindows("GetAce", ::GetLastError()));
      }
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      AccessEntry entry;
      entry.type = header->AceType;
      entry.flags = header->AceFlags;
      // Allowed and denied entries share one layout: header, mask, SID.
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        entry.mask = allowed->Mask;
        entry.sid = sidText(&allowed->SidStart);
      }
      out.entries->push_back(std::move(entry));
    }
    return out;
  }

  bool isVolumeMountPoint(const std::wstring& root) const override {
    // A volume name ("\\?\Volume{GUID}\") is 49 characters with its NUL.
    std::array<wchar_t, 64> volume{};
    return ::GetVolumeNameForVolumeMountPointW(root.c_str(), volume.data(),
                                               static_cast<DWORD>(volume.size())) != 0;
  }
};

Error lockError(Code code, const std::filesystem::path& path, std::string_view step) {
  return Error(code, "update lock: " + pathText(path) + ": " + std::string(step));
}

}  // namespace

std::unique_ptr<SecuritySource> makeSystemSecuritySource() {
  return std::make_unique<SystemSecuritySource>();
}

Status validateServiceDirectory(const std::filesystem::path& dir) {
  return validateDirectoryWith(SystemSecuritySource{}, dir.native());
}

void UpdateLock::close() {
  if (native_ != kNone) {
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = kNone;
  }
}

Result<UpdateLock> lockUpdateDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / L"update.lock";
  // No sharing at all: any other open of the file, in this process or
  // another, fails with a sharing violation while this handle lives.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_SHARING_VIOLATION) {
      return fail(lockError(Code::UpdateBusy, path, "held by another holder"));
    }
    return fail(lockError(Code::Recovery, path, "open"));
  }
  UpdateLock lock(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    return fail(lockError(Code::Recovery, path, "file information"));
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(lockError(Code::Recovery, path, "not a plain file"));
  }
  return lock;
}

}  // namespace veraro
