/*
 * Shared checks that devices run on packets. checkReadBuffer requires room for a full device-MTU
 * packet. checkReceivedPacket sorts an adapter read into deliver, drop or refuse.
 * checkPacketToWrite runs the IP inspection on outgoing packets. A process-wide atomic counts
 * refusals.
 */
#include "service/device/device_packets.hpp"

#include <atomic>
#include <string>

#include "packet/ip_packet.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/packet_device.hpp"

namespace veraro {

namespace {
std::atomic<std::uint64_t> refused_outbound{0};
}  // namespace

void countRefusedOutboundPacket() {
  refused_outbound.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t refusedOutboundPackets() {
  return refused_outbound.load(std::memory_order_relaxed);
}

Status checkReadBuffer(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < kDeviceMTU) {
    return fail(shortBuffer());
  }
  return {};
}

Result<ReceivedPacket> checkReceivedPacket(std::span<const std::uint8_t> buffer,
                                           std::size_t length) {
  // Bounding length by buffer.size() keeps first(length) below in range even when the backend
  // reports more than it copied.
  if (length < kMinIPPacket || length > kDeviceMTU || length > buffer.size()) {
    return fail(Code::Denied, "device packet of " + std::to_string(length) + " bytes");
  }
  const auto packet = buffer.first(length);
  if (localAdapterControlPacket(packet)) {
    return ReceivedPacket::Drop;
  }
  // Only success matters here: the inspection's error is dropped and the packet is counted as
  // refused, whereas checkPacketToWrite returns that error.
  if (auto ends = inspectIPPacket(packet, kDeviceMTU); !ends) {
    countRefusedOutboundPacket();
    return ReceivedPacket::Refuse;
  }
  return ReceivedPacket::Deliver;
}

Status checkPacketToWrite(std::span<const std::uint8_t> packet) {
  if (auto ends = inspectIPPacket(packet, kDeviceMTU); !ends) {
    return fail(std::move(ends.error()));
  }
  return {};
}

}  // namespace veraro
