#pragma once

// What the packet bridge needs of the tunnel stream, and the gateway's IP
// tunnel in that shape.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "gateway/ip_tunnel.hpp"

namespace veraro {

// One task reads and one task writes at a time; close() may come from any
// task and makes a blocked read or write fail.
class PacketTunnel {
 public:
  PacketTunnel() = default;
  PacketTunnel(const PacketTunnel&) = delete;
  PacketTunnel& operator=(const PacketTunnel&) = delete;
  virtual ~PacketTunnel() = default;

  // The next whole packet.
  virtual Result<std::vector<std::uint8_t>> readPacket() = 0;
  virtual Status writePacket(std::span<const std::uint8_t> packet) = 0;
  // Adds `packet` to those waiting to go out, which flush() then writes
  // together. By default each packet is written at once.
  virtual Status queuePacket(std::span<const std::uint8_t> packet) { return writePacket(packet); }
  virtual Status flush() { return {}; }
  virtual Status close() = 0;
  // The MTU the tunnel was opened with.
  [[nodiscard]] virtual std::size_t mtu() const = 0;
};

// An IPTunnel, which must outlive it, as a PacketTunnel.
class GatewayPacketTunnel final : public PacketTunnel {
 public:
  explicit GatewayPacketTunnel(IPTunnel& tunnel) : tunnel_(tunnel) {}

  Result<std::vector<std::uint8_t>> readPacket() override { return tunnel_.readPacket(); }
  Status writePacket(std::span<const std::uint8_t> packet) override {
    return tunnel_.writePacket(packet);
  }
  Status queuePacket(std::span<const std::uint8_t> packet) override {
    return tunnel_.queuePacket(packet);
  }
  Status flush() override { return tunnel_.flush(); }
  Status close() override { return tunnel_.close(); }
  [[nodiscard]] std::size_t mtu() const override { return tunnel_.mtu(); }

 private:
  IPTunnel& tunnel_;
};

}  // namespace veraro
