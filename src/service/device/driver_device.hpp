#pragma once

// The "self" backend: a separately installed kernel driver, VerAroNet, reached
// through four buffered device control requests on \\.\VerAroNet. The
// protocol's rules are portable code over the DriverControl seam; the device
// handle itself is in windows/.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

// The control codes: device type 0x8000, buffered, read and write access.
enum class DriverRequest : std::uint32_t {
  Query = 0x8000E000,    // no input; a 32-byte reply
  Start = 0x8000E004,    // 16 bytes in: 32-bit 1, 32-bit 0, 64-bit adapter LUID
  Receive = 0x8000E008,  // no input; one IP packet out
  Send = 0x8000E00C,     // one IP packet in
};

inline constexpr std::size_t kDriverQueryReplySize = 32;
inline constexpr std::size_t kDriverStartInputSize = 16;

// Windows errors of the control channel with a meaning of their own.
inline constexpr std::uint32_t kDriverNoPacketWaiting = 259;  // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kDriverBufferTooSmall = 122;   // ERROR_INSUFFICIENT_BUFFER

// An open handle on the driver's device object.
class DriverControl {
 public:
  DriverControl() = default;
  DriverControl(const DriverControl&) = delete;
  DriverControl& operator=(const DriverControl&) = delete;
  virtual ~DriverControl() = default;

  // Closes the handle.
  virtual Status close() = 0;
  // One request with `input`; the count of bytes the driver put into
  // `output`. Failures carry the Windows error (SysDomain::Windows).
  virtual Result<std::size_t> control(DriverRequest request, std::span<const std::uint8_t> input,
                                      std::span<std::uint8_t> output) = 0;
};

// Opens \\.\VerAroNet for reading and writing, unshared. The system's error
// is returned as it is. Outside Windows there is no such driver and this
// always fails.
Result<std::unique_ptr<DriverControl>> openDriverControl();

// The self device on an open control handle. The driver's query reply must
// be exactly 32 bytes and hold version 1, MTU 1500, the fixed value 64, a flag
// of 0 or 1, a non-zero interface index, a zero reserved field and a non-zero
// LUID; otherwise invalid_configuration. A failed query returns its error.
// Either way the handle is closed. The device's every start() is sent to the
// driver; its close() closes the handle once and always returns that result.
Result<std::unique_ptr<ServicePacketDevice>> attachPacketDevice(
    std::unique_ptr<DriverControl> control, std::shared_ptr<const Clock> clock);

// The self backend's device factory: openDriverControl, then
// attachPacketDevice.
Result<std::unique_ptr<ServicePacketDevice>> openPacketDevice(std::shared_ptr<const Clock> clock);

}  // namespace veraro
