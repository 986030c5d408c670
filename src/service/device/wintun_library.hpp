#pragma once

// What the Wintun backend needs from the system: the Wintun DLL (loaded by
// full path, its ten functions looked up one by one and called through this
// interface), the interface identifier conversions of IP Helper, and a read
// of the DLL's file that never follows a link. The adapter's rules
// (wintun_adapter.hpp) are portable code over these; windows/ holds the
// system's implementation, and outside Windows there is no Wintun.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace veraro {

// A GUID in the system's layout.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// The GUID the service gives its Wintun adapter,
// {E4E15170-7DCA-49BA-B5E9-38EF5F206F98}. An adapter of the service's name
// with any other GUID is not the service's own and is never used. The network
// script knows the adapter by this GUID as well.
inline constexpr Guid wintunAdapterGUID{
    0xE4E15170, 0x7DCA, 0x49BA, {0xB5, 0xE9, 0x38, 0xEF, 0x5F, 0x20, 0x6F, 0x98}};

// The adapter's name and tunnel type.
inline constexpr std::string_view kWintunAdapterName = "ZEL VPN Wintun";
inline constexpr std::string_view kWintunTunnelType = "ZEL VPN";

// The Wintun functions the backend uses, in the order they are looked up.
enum class WintunFunction : std::uint8_t {
  OpenAdapter,
  CreateAdapter,
  GetAdapterLUID,
  CloseAdapter,
  StartSession,
  EndSession,
  ReceivePacket,
  ReleaseReceivePacket,
  AllocateSendPacket,
  SendPacket,
};

inline constexpr std::array<WintunFunction, 10> kWintunFunctions = {
    WintunFunction::OpenAdapter,        WintunFunction::CreateAdapter,
    WintunFunction::GetAdapterLUID,     WintunFunction::CloseAdapter,
    WintunFunction::StartSession,       WintunFunction::EndSession,
    WintunFunction::ReceivePacket,      WintunFunction::ReleaseReceivePacket,
    WintunFunction::AllocateSendPacket, WintunFunction::SendPacket,
};

// The exported name ("WintunOpenAdapter", ...).
std::string_view wintunFunctionName(WintunFunction function);

// Opaque handles of the Wintun API; null is no handle.
struct WintunAdapterObject;
struct WintunSessionObject;
using WintunAdapterHandle = WintunAdapterObject*;
using WintunSessionHandle = WintunSessionObject*;

// The Windows errors the backend tells apart.
inline constexpr std::uint32_t kWinFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kWinPathNotFound = 3;        // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kWinNoMoreItems = 259;       // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kWinElementNotFound = 1168;  // ERROR_NOT_FOUND

// The Wintun DLL. Failures carry the Windows error (SysDomain::Windows) of
// the call. A function may be called only after its lookup succeeded; the
// handles are the DLL's own and are passed back as they came.
class WintunLibrary {
 public:
  WintunLibrary() = default;
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;
  virtual ~WintunLibrary() = default;

  // LoadLibraryExW by full path, searching only the DLL's own directory and
  // System32 for what it imports.
  virtual Status load(const std::filesystem::path& dll) = 0;
  // GetProcAddress of one function.
  virtual Status lookup(WintunFunction function) = 0;
  // FreeLibrary, once; nothing loaded → success.
  virtual Status unload() = 0;

  virtual Result<WintunAdapterHandle> openAdapter(std::string_view name) = 0;
  virtual Result<WintunAdapterHandle> createAdapter(std::string_view name,
                                                    std::string_view tunnel_type,
                                                    const Guid& requested) = 0;
  virtual std::uint64_t adapterLUID(WintunAdapterHandle adapter) = 0;
  virtual void closeAdapter(WintunAdapterHandle adapter) = 0;
  virtual Result<WintunSessionHandle> startSession(WintunAdapterHandle adapter,
                                                   std::uint32_t capacity) = 0;
  virtual void endSession(WintunSessionHandle session) = 0;
  // The next packet in the ring, valid until released; no packet waiting →
  // ERROR_NO_MORE_ITEMS.
  virtual Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle session) = 0;
  virtual void releaseReceivePacket(WintunSessionHandle session, const std::uint8_t* packet) = 0;
  // Room for one packet of `size` bytes in the ring, sent by sendPacket.
  virtual Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle session,
                                                             std::uint32_t size) = 0;
  virtual void sendPacket(WintunSessionHandle session, const std::uint8_t* packet) = 0;
};

// The interface identifier conversions of IP Helper.
class InterfaceIds {
 public:
  InterfaceIds() = default;
  InterfaceIds(const InterfaceIds&) = delete;
  InterfaceIds& operator=(const InterfaceIds&) = delete;
  virtual ~InterfaceIds() = default;

  // ConvertInterfaceLuidToIndex; ConvertInterfaceLuidToGuid.
  [[nodiscard]] virtual Result<std::uint32_t> luidToIndex(std::uint64_t luid) const = 0;
  [[nodiscard]] virtual Result<Guid> luidToGuid(std::uint64_t luid) const = 0;
};

// The system's Wintun DLL, not yet loaded (outside Windows its load fails).
std::unique_ptr<WintunLibrary> systemWintunLibrary();
// The system's conversions (outside Windows they fail).
std::shared_ptr<const InterfaceIds> systemInterfaceIds();

// The driver file still open after its read. While it lives nobody can
// write, replace, rename or delete the file (Windows: the handle shares
// reading only), so what is loaded from the path meanwhile is what was read.
class DriverFileHold {
 public:
  explicit DriverFileHold(std::function<void()> close) : close_(std::move(close)) {}
  DriverFileHold(DriverFileHold&& other) noexcept : close_(std::exchange(other.close_, nullptr)) {}
  DriverFileHold(const DriverFileHold&) = delete;
  DriverFileHold& operator=(const DriverFileHold&) = delete;
  DriverFileHold& operator=(DriverFileHold&&) = delete;
  ~DriverFileHold() {
    if (close_) {
      close_();
    }
  }

 private:
  std::function<void()> close_;
};

// Hands the whole content of the regular file at `path` to `consume`, piece
// by piece, without following a link at `path`, and returns the file still
// open: a link, a directory or anything but a regular file →
// verified_driver_required; a failed open → verified_driver_required joined
// with the system's error; a failed read → update_trust_failed joined with
// it.
Result<DriverFileHold> readDriverFile(
    const std::filesystem::path& path,
    const std::function<void(std::span<const std::uint8_t>)>& consume);

}  // namespace veraro
