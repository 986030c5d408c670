#pragma once

// The checks every packet device makes on its own, against the device MTU, so
// that nothing malformed passes in either direction before the bridge looks
// at it. Shared by the polled queue device and the platform devices that
// wait in the kernel instead.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace veraro {

// What a device does with a packet its adapter handed over.
enum class ReceivedPacket : std::uint8_t {
  Deliver,  // return it to the reader
  Drop,     // the adapter's local control traffic: drop it and read on
  // A packet that fails the packet checks (fragmented, a bad checksum...):
  // one program's mistake, not the device's. Counted, dropped, read on.
  Refuse,
};

// Counts one outbound packet refused by the checks (here or in the bridge),
// and the count so far in this process.
void countRefusedOutboundPacket();
std::uint64_t refusedOutboundPackets();

// A read buffer must hold a packet of the device MTU; else shortBuffer().
Status checkReadBuffer(std::span<const std::uint8_t> buffer);

// The first `length` bytes of `buffer`, as received from the adapter: a
// length below 20 or above the device MTU (a backend may report more than it
// could copy) is request_denied; local control traffic is dropped; a packet
// that fails inspectIPPacket is refused (and counted).
Result<ReceivedPacket> checkReceivedPacket(std::span<const std::uint8_t> buffer,
                                           std::size_t length);

// A packet to be written to the adapter must pass inspectIPPacket at the
// device MTU; else request_denied.
Status checkPacketToWrite(std::span<const std::uint8_t> packet);

}  // namespace veraro
