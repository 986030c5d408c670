#pragma once

// The packet device on Linux: a TUN interface without packet information,
// standing in for the Wintun adapter (backend "wintun").
//
// The adapter object creates the interface (multi-queue, MTU 1500, up) at
// service start and holds its first queue, detached, so that the interface
// lives exactly as long as the adapter is open, receives nothing meanwhile,
// and disappears with it (also when the process dies). Each connection
// attempt opens a device on it, whose start() attaches a queue of its own.
// Reads wait in the kernel (poll on the queue and an eventfd that close()
// signals), not by polling every 10 ms; the packet checks are the ones every
// device makes (device_packets.hpp).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

// The interface's fixed name, which is the adapter's identity.
inline constexpr std::string_view kTunAdapterName = "veraro0";

// The LUID that stands for a Linux interface index: (53 << 48) | ifindex,
// 53 being the interface type of a virtual adapter.
constexpr std::uint64_t linuxInterfaceLuid(std::uint32_t ifindex) {
  return (std::uint64_t{53} << 48U) | ifindex;
}

class TunAdapter {
 public:
  // Creates the interface `name`. One that exists already is never taken
  // over: verified_driver_required, as are all failures here.
  static Result<std::unique_ptr<TunAdapter>> open(std::string name = std::string(kTunAdapterName));

  TunAdapter(const TunAdapter&) = delete;
  TunAdapter& operator=(const TunAdapter&) = delete;
  ~TunAdapter();

  [[nodiscard]] PacketDeviceInfo info() const { return info_; }
  // The device factory: a device for one connection attempt.
  Result<std::unique_ptr<ServicePacketDevice>> openDevice();
  // Removes the interface once no device's queue holds it any longer.
  // Devices started later fail with verified_driver_required.
  Status close();

  // What the adapter's devices share with it.
  struct Shared {
    std::string name;
    std::mutex mu;  // guards fd; held while a device attaches its queue
    int fd = -1;    // the detached first queue; -1 once closed
  };

 private:
  TunAdapter(PacketDeviceInfo info, std::shared_ptr<Shared> shared)
      : info_(std::move(info)), shared_(std::move(shared)) {}

  const PacketDeviceInfo info_;
  const std::shared_ptr<Shared> shared_;
};

}  // namespace veraro
