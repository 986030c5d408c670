#pragma once

// What the IP session and the packet bridge see of the virtual adapter: a
// device that describes its adapter, is started once, and then reads and
// writes whole IP packets. Each connection attempt opens a new device.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace veraro {

// Both backends run their adapter at this MTU and check packets against it.
inline constexpr std::size_t kDeviceMTU = 1500;

struct PacketDeviceInfo {
  std::int64_t mtu = 0;
  std::uint32_t interface_index = 0;
  std::uint64_t interface_luid = 0;
  std::string backend;  // "wintun", "self", or empty for the self backend

  friend bool operator==(const PacketDeviceInfo&, const PacketDeviceInfo&) = default;
};

// The part of a device the bridge uses. One task reads and one task writes at
// a time; close() may come from any task at any time and ends a waiting read.
class PacketDevice {
 public:
  PacketDevice() = default;
  PacketDevice(const PacketDevice&) = delete;
  PacketDevice& operator=(const PacketDevice&) = delete;
  virtual ~PacketDevice() = default;

  virtual Status close() = 0;
  // One packet into `buffer`; its length.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // A packet that is already waiting, into `buffer`, without blocking; 0
  // when none is. By default a device cannot tell and reports none.
  virtual Result<std::size_t> readWaiting(std::span<std::uint8_t> /*buffer*/) { return 0; }
  // One whole packet; the count written.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;
};

class ServicePacketDevice : public PacketDevice {
 public:
  [[nodiscard]] virtual PacketDeviceInfo info() const = 0;
  virtual Status start() = 0;
};

// Makes the device for one connection attempt.
using IPDeviceFactory = std::function<Result<std::unique_ptr<ServicePacketDevice>>()>;

}  // namespace veraro
