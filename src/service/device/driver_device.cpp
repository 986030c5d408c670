/*
 * Speaks the self driver's control protocol over a DriverControl handle and wraps it as a packet
 * device. attachPacketDevice sends Query, checks the little-endian reply field by field and closes
 * the handle on any failure. On success it takes the interface index and LUID from the reply and
 * hands a DriverQueue to a QueueDevice. DriverQueue maps start, receive, send and end onto the
 * Start, Receive and Send requests and close. It turns the driver's Windows errors for an empty
 * queue and a short buffer into the queue's own results.
 */
#include "service/device/driver_device.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "service/device/device_errors.hpp"
#include "service/device/queue_device.hpp"

namespace veraro {
namespace {

// Assembles four bytes little-endian whatever the host order, so bytes 40 00 00 00 give 64. Span
// indexing is unchecked: at+4 must not exceed the size, which the 32-byte reply allows for every
// offset read here.
std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(bytes[at + i]) << (8U * i);
  }
  return value;
}

std::uint64_t le64(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Low word first: bytes at..at+3 are bits 0-31 and at+4..at+7 bits 32-63.
  return le32(bytes, at) | (static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32U);
}

// Writes the low `width` bytes of value little-endian. In start() this puts version 1 in bytes 0-3
// and the LUID in bytes 8-15, and bytes 4-7 stay zero from the array's value-initialisation.
void putLE(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<std::uint8_t>((value >> (8U * i)) & 0xFFU);
  }
}

bool isWindowsError(const Error& error, std::uint32_t value) {
  return error.sysDomain() == SysDomain::Windows && error.sysCode() == value;
}

// The query reply's rules; the first one broken, if any.
std::optional<std::string> queryReplyFault(std::span<const std::uint8_t> reply,
                                           std::size_t returned) {
  // The size comes first: the fields below are read from the whole 32-byte buffer, which a shorter
  // reply would not have filled.
  if (returned != kDriverQueryReplySize) {
    return "a query reply of " + std::to_string(returned) + " bytes";
  }
  if (le32(reply, 0) != 1) {
    return "protocol version " + std::to_string(le32(reply, 0));
  }
  if (le32(reply, 4) != kDeviceMTU) {
    return "MTU " + std::to_string(le32(reply, 4));
  }
  if (le32(reply, 8) != 64) {
    return "fixed value " + std::to_string(le32(reply, 8));
  }
  if (le32(reply, 12) > 1) {
    return "flag " + std::to_string(le32(reply, 12));
  }
  if (le32(reply, 16) == 0) {
    return "interface index 0";
  }
  if (le32(reply, 20) != 0) {
    return "reserved field " + std::to_string(le32(reply, 20));
  }
  if (le64(reply, 24) == 0) {
    return "interface LUID 0";
  }
  return std::nullopt;
}

// The driver's control requests as a packet queue.
class DriverQueue final : public PacketQueue {
 public:
  DriverQueue(std::unique_ptr<DriverControl> control, std::uint64_t luid)
      : control_(std::move(control)), luid_(luid) {}

  Status start() override {
    std::array<std::uint8_t, kDriverStartInputSize> input{};
    putLE(input, 0, 1, 4);
    putLE(input, 8, luid_, 8);
    auto returned = control_->control(DriverRequest::Start, input, {});
    if (!returned) {
      return fail(std::move(returned.error()));
    }
    // Start has no output buffer, so any non-zero byte count is treated as a refusal.
    if (*returned != 0) {
      return fail(Code::Denied, "the driver refused the start");
    }
    return {};
  }

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    auto returned = control_->control(DriverRequest::Receive, {}, buffer);
    if (!returned) {
      // An empty driver queue arrives as a Windows error. It becomes kQueueEmpty, a normal result
      // rather than a failure.
      if (isWindowsError(returned.error(), kDriverNoPacketWaiting)) {
        return kQueueEmpty;
      }
      if (isWindowsError(returned.error(), kDriverBufferTooSmall)) {
        return fail(shortBuffer());
      }
      return fail(std::move(returned.error()));
    }
    return *returned;
  }

  Status send(std::span<const std::uint8_t> packet) override {
    auto returned = control_->control(DriverRequest::Send, packet, {});
    if (!returned) {
      return fail(std::move(returned.error()));
    }
    if (*returned != 0) {
      return fail(Code::Denied, "the driver refused a packet");
    }
    return {};
  }

  Status end() override { return control_->close(); }

 private:
  const std::unique_ptr<DriverControl> control_;
  const std::uint64_t luid_;
};

}  // namespace

Result<std::unique_ptr<ServicePacketDevice>> attachPacketDevice(
    std::unique_ptr<DriverControl> control, std::shared_ptr<const Clock> clock) {
  if (!control) {
    return fail(Code::Config, "no driver control handle");
  }
  std::array<std::uint8_t, kDriverQueryReplySize> reply{};
  auto returned = control->control(DriverRequest::Query, {}, reply);
  // Every failure path closes the handle before returning. The close status is discarded so that
  // the query's own error is the one reported.
  if (!returned) {
    (void)control->close();
    return fail(std::move(returned.error()));
  }
  if (auto fault = queryReplyFault(reply, *returned)) {
    (void)control->close();
    return fail(Code::Config, "packet driver: " + *fault);
  }
  PacketDeviceInfo info;
  info.mtu = static_cast<std::int64_t>(kDeviceMTU);
  info.interface_index = le32(reply, 16);
  info.interface_luid = le64(reply, 24);
  info.backend = "self";
  // Copied before info is moved into the device, because DriverQueue sends this LUID with every
  // Start request.
  const std::uint64_t luid = info.interface_luid;
  return std::unique_ptr<ServicePacketDevice>(std::make_unique<QueueDevice>(
      std::move(info), std::make_unique<DriverQueue>(std::move(control), luid),
      StartRule::EveryCall, std::move(clock)));
}

Result<std::unique_ptr<ServicePacketDevice>> openPacketDevice(std::shared_ptr<const Clock> clock) {
  auto control = openDriverControl();
  if (!control) {
    return fail(std::move(control.error()));
  }
  return attachPacketDevice(std::move(*control), std::move(clock));
}

}  // namespace veraro
