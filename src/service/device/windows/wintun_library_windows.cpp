// The Wintun DLL through LoadLibraryExW and GetProcAddress, the interface
// conversions of IP Helper, and the DLL's file opened without following a
// reparse point.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// IP Helper's headers need the Winsock definitions first (winsock2.h brings
// windows.h).
#include <ws2ipdef.h>
//
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/files.hpp"
#include "service/device/wintun_library.hpp"

namespace veraro {
namespace {

// The published Wintun API (x64: one calling convention).
using OpenAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name);
using CreateAdapterFn = WintunAdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                                     const GUID* requested_guid);
using GetAdapterLUIDFn = VOID(WINAPI*)(WintunAdapterHandle adapter, NET_LUID* luid);
using CloseAdapterFn = VOID(WINAPI*)(WintunAdapterHandle adapter);
using StartSessionFn = WintunSessionHandle(WINAPI*)(WintunAdapterHandle adapter, DWORD capacity);
using EndSessionFn = VOID(WINAPI*)(WintunSessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD* packet_size);
using ReleaseReceivePacketFn = VOID(WINAPI*)(WintunSessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSessionHandle session, DWORD packet_size);
using SendPacketFn = VOID(WINAPI*)(WintunSessionHandle session, const BYTE* packet);

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr DWORD kLoadFromOwnDirectoryAndSystem32 = 0x900;

// Converts UTF-8 to UTF-16 in two passes, first asking for the length and then filling the string;
// empty input, or a conversion that reports size 0, gives an empty string.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
  }
  return wide;
}

// Reads the thread's last error when it is called, so it belongs right after the failing call.
Error lastError(std::string_view what) {
  return Error::fromWindows(std::string(what), ::GetLastError());
}

// A call into the DLL when it is not loaded, or the function not looked up.
Error notLoaded(std::string_view what) {
  // Reported with ERROR_INVALID_HANDLE, the same code lookup() uses when no module is loaded.
  return Error::fromWindows(std::string(what) + ": wintun.dll is not loaded", ERROR_INVALID_HANDLE);
}

// load() must come first, then lookup() for each function a wrapper needs; each wrapper fetches
// its pointer through call(), so a function not looked up yields notLoaded() or, for wrappers with
// no result, nothing.
class NativeWintunLibrary final : public WintunLibrary {
 public:
  NativeWintunLibrary() = default;
  ~NativeWintunLibrary() override { (void)unload(); }

  Status load(const std::filesystem::path& dll) override {
    // A second load while a module is held is refused, so the held module and the pointers looked
    // up in it stay as they are.
    if (module_ != nullptr) {
      return fail(Error::fromWindows("LoadLibraryExW " + pathText(dll), ERROR_ALREADY_INITIALIZED));
    }
    module_ = ::LoadLibraryExW(dll.c_str(), nullptr, kLoadFromOwnDirectoryAndSystem32);
    if (module_ == nullptr) {
      return fail(lastError("LoadLibraryExW " + pathText(dll)));
    }
    return {};
  }

  Status lookup(WintunFunction function) override {
    const std::string name(wintunFunctionName(function));
    if (module_ == nullptr) {
      return fail(Error::fromWindows("GetProcAddress " + name, ERROR_INVALID_HANDLE));
    }
    const FARPROC found = ::GetProcAddress(module_, name.c_str());
    if (found == nullptr) {
      return fail(lastError("GetProcAddress " + name));
    }
    // The slot is the enum value; at() throws for a value past the array instead of writing beyond
    // it.
    functions_.at(static_cast<std::size_t>(function)) = found;
    return {};
  }

  Status unload() override {
    // Pointers are cleared first, even with no module, so no wrapper can call into a freed module;
    // module_ is nulled before FreeLibrary, so a failed free is not tried again by the destructor.
    functions_.fill(nullptr);
    if (module_ == nullptr) {
      return {};
    }
    const HMODULE module = std::exchange(module_, nullptr);
    if (!::FreeLibrary(module)) {
      return fail(lastError("FreeLibrary wintun.dll"));
    }
    return {};
  }

  Result<WintunAdapterHandle> openAdapter(std::string_view name) override {
    const std::wstring wide = widen(name);
    const auto open = call<OpenAdapterFn>(WintunFunction::OpenAdapter);
    if (open == nullptr) {
      return fail(notLoaded("WintunOpenAdapter"));
    }
    WintunAdapterHandle adapter = open(wide.c_str());
    // A null handle becomes an error carrying the thread's last error as the DLL left it.
    if (adapter == nullptr) {
      return fail(lastError("WintunOpenAdapter"));
    }
    return adapter;
  }

  Result<WintunAdapterHandle> createAdapter(std::string_view name, std::string_view tunnel_type,
                                            const Guid& requested) override {
    const std::wstring wide_name = widen(name);
    const std::wstring wide_type = widen(tunnel_type);
    // The GUID is built field by field from Guid; the copy takes sizeof(guid.Data4) bytes from
    // requested.data4.
    GUID guid{};
    guid.Data1 = requested.data1;
    guid.Data2 = requested.data2;
    guid.Data3 = requested.data3;
    std::memcpy(guid.Data4, requested.data4.data(), sizeof(guid.Data4));
    const auto create = call<CreateAdapterFn>(WintunFunction::CreateAdapter);
    if (create == nullptr) {
      return fail(notLoaded("WintunCreateAdapter"));
    }
    WintunAdapterHandle adapter = create(wide_name.c_str(), wide_type.c_str(), &guid);
    if (adapter == nullptr) {
      return fail(lastError("WintunCreateAdapter"));
    }
    return adapter;
  }

  std::uint64_t adapterLUID(WintunAdapterHandle adapter) override {
    NET_LUID luid{};
    // Without GetAdapterLUID the zeroed luid is returned, so a missing function reads as LUID 0.
    if (const auto get = call<GetAdapterLUIDFn>(WintunFunction::GetAdapterLUID); get != nullptr) {
      get(adapter, &luid);
    }
    return luid.Value;
  }

  void closeAdapter(WintunAdapterHandle adapter) override {
    // Wrappers with no result, here and below, do nothing when their function was not looked up.
    if (const auto close = call<CloseAdapterFn>(WintunFunction::CloseAdapter); close != nullptr) {
      close(adapter);
    }
  }

  Result<WintunSessionHandle> startSession(WintunAdapterHandle adapter,
                                           std::uint32_t capacity) override {
    const auto start = call<StartSessionFn>(WintunFunction::StartSession);
    if (start == nullptr) {
      return fail(notLoaded("WintunStartSession"));
    }
    WintunSessionHandle session = start(adapter, capacity);
    if (session == nullptr) {
      return fail(lastError("WintunStartSession"));
    }
    return session;
  }

  void endSession(WintunSessionHandle session) override {
    if (const auto end = call<EndSessionFn>(WintunFunction::EndSession); end != nullptr) {
      end(session);
    }
  }

  Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle session) override {
    const auto receive = call<ReceivePacketFn>(WintunFunction::ReceivePacket);
    if (receive == nullptr) {
      return fail(notLoaded("WintunReceivePacket"));
    }
    DWORD size = 0;
    const BYTE* packet = receive(session, &size);
    // Any null return becomes an error carrying the last error, so a caller tells cases apart by
    // that code.
    if (packet == nullptr) {
      return fail(lastError("WintunReceivePacket"));
    }
    // The span points at memory the DLL owns and is handed back through releaseReceivePacket with
    // the same pointer.
    return std::span<const std::uint8_t>(packet, size);
  }

  void releaseReceivePacket(WintunSessionHandle session, const std::uint8_t* packet) override {
    if (const auto release = call<ReleaseReceivePacketFn>(WintunFunction::ReleaseReceivePacket);
        release != nullptr) {
      release(session, packet);
    }
  }

  Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle session,
                                                     std::uint32_t size) override {
    const auto allocate = call<AllocateSendPacketFn>(WintunFunction::AllocateSendPacket);
    if (allocate == nullptr) {
      return fail(notLoaded("WintunAllocateSendPacket"));
    }
    BYTE* room = allocate(session, size);
    if (room == nullptr) {
      return fail(lastError("WintunAllocateSendPacket"));
    }
    // The span has the requested size; the packet goes out only when sendPacket gets its start.
    return std::span<std::uint8_t>(room, size);
  }

  void sendPacket(WintunSessionHandle session, const std::uint8_t* packet) override {
    if (const auto send = call<SendPacketFn>(WintunFunction::SendPacket); send != nullptr) {
      send(session, packet);
    }
  }

 private:
  // A looked-up function as its own type, null when it was not looked up or
  // the DLL is freed: such a call is refused (the ones with no result do
  // nothing) instead of jumping to nowhere. void (*)() is the one function
  // pointer type that converts to any other without a warning.
  template <class Fn>
  Fn call(WintunFunction function) const {
    using Generic = void (*)();
    return reinterpret_cast<Fn>(
        reinterpret_cast<Generic>(functions_.at(static_cast<std::size_t>(function))));
  }

  HMODULE module_ = nullptr;
  // One slot per looked-up function, zero-initialised, so every function starts out not looked up.
  std::array<FARPROC, 10> functions_{};
};

class SystemInterfaceIds final : public InterfaceIds {
 public:
  [[nodiscard]] Result<std::uint32_t> luidToIndex(std::uint64_t luid) const override {
    NET_LUID value{};
    value.Value = luid;
    NET_IFINDEX index = 0;
    // These conversions return their error code directly rather than through GetLastError.
    if (const DWORD rc = ::ConvertInterfaceLuidToIndex(&value, &index); rc != NO_ERROR) {
      return fail(Error::fromWindows("ConvertInterfaceLuidToIndex", rc));
    }
    return static_cast<std::uint32_t>(index);
  }

  [[nodiscard]] Result<Guid> luidToGuid(std::uint64_t luid) const override {
    NET_LUID value{};
    value.Value = luid;
    GUID guid{};
    if (const DWORD rc = ::ConvertInterfaceLuidToGuid(&value, &guid); rc != NO_ERROR) {
      return fail(Error::fromWindows("ConvertInterfaceLuidToGuid", rc));
    }
    // The reverse of the copy in createAdapter, with Data4's bytes copied into data4.
    Guid out;
    out.data1 = guid.Data1;
    out.data2 = guid.Data2;
    out.data3 = guid.Data3;
    std::memcpy(out.data4.data(), guid.Data4, out.data4.size());
    return out;
  }
};

// Sole owner of a file handle, closed in the destructor; the shared_ptr in readDriverFile lets a
// hold keep it open.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { ::CloseHandle(handle_); }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Either bit refuses the file, both on the path check and on the opened handle.
constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;

}  // namespace

std::unique_ptr<WintunLibrary> systemWintunLibrary() {
  return std::make_unique<NativeWintunLibrary>();
}

std::shared_ptr<const InterfaceIds> systemInterfaceIds() {
  return std::make_shared<SystemInterfaceIds>();
}

Result<DriverFileHold> readDriverFile(
    const std::filesystem::path& path,
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  const std::string name = pathText(path);
  // The attributes are checked by path first, then again on the handle, so a file swapped for a
  // link or directory between the two steps is still refused.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return fail(Error(Code::Driver, "open " + name).wrap(lastError("GetFileAttributesW")));
  }
  if ((attributes & kNotRegular) != 0) {
    return fail(Code::Driver, name + " is a directory or a link");
  }
  // The reparse point itself, should one have taken the file's place since;
  // reading shared, nothing else: no writer, rename or delete while the
  // content is read and until the hold ends (after the load).
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(Error(Code::Driver, "open " + name).wrap(lastError("CreateFileW")));
  }
  auto file = std::make_shared<FileHandle>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file->get(), &info)) {
    return fail(Error(Code::Driver, "open " + name).wrap(lastError("GetFileInformationByHandle")));
  }
  // FILE_TYPE_DISK turns away pipes and character devices that the attribute bits alone would let
  // through.
  if (::GetFileType(file->get()) != FILE_TYPE_DISK || (info.dwFileAttributes & kNotRegular) != 0) {
    return fail(Code::Driver, name + " is not a regular file");
  }
  // The buffer is reused, so each piece is valid only during its consume call; the pieces arrive
  // in file order.
  std::array<std::uint8_t, 64 * 1024> piece{};
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file->get(), piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) {
      // A failed read is Code::Trust, like the Linux read path, while failures to open or inspect
      // are Code::Driver.
      return fail(Error(Code::Trust, "read " + name).wrap(lastError("ReadFile")));
    }
    if (got == 0) {
      // The hold's callable owns the shared handle, so the handle and its read-only sharing last
      // as long as the hold; on every error return the handle closes when file leaves scope.
      return DriverFileHold([file = std::move(file)] {});
    }
    consume(std::span(piece).first(got));
  }
}

}  // namespace veraro
