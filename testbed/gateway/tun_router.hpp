#pragma once

// Routes the packets of IP streams through a TUN interface of the gateway's
// network namespace, so that the kernel forwards them on like any other
// traffic: a packet from a client is written to the interface when its
// source is one of that stream's assigned addresses (anything else is
// dropped, as a real gateway would); a packet read from the interface goes
// to the stream whose assigned address is its destination, else it is
// dropped. When two streams claim one address, the newer one gets its
// packets.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "gateway/ip_stream.hpp"
#include "gateway/tcp_coalescer.hpp"
#include "net/address.hpp"

namespace veraro::testbed {

class TunPacketRouter final : public IPPacketHandler,
                              public std::enable_shared_from_this<TunPacketRouter> {
 public:
  struct Counters {
    std::uint64_t to_interface = 0;  // client packets written to the interface
    std::uint64_t to_clients = 0;    // interface packets sent to a stream
    std::uint64_t dropped = 0;       // packets of no stream, or with a foreign source
  };

  // Attaches to the TUN interface `name` (IFF_TUN without packet
  // information), creating it when it does not exist.
  static Result<std::shared_ptr<TunPacketRouter>> open(const std::string& name);
  ~TunPacketRouter() override;
  TunPacketRouter(const TunPacketRouter&) = delete;
  TunPacketRouter& operator=(const TunPacketRouter&) = delete;

  Result<std::unique_ptr<IPStreamSession>> openStream(const IPStreamInfo& info,
                                                      IPPacketSender& sender) override;
  [[nodiscard]] Counters counters() const;

 private:
  class Session;
  struct Route {
    IPPacketSender* sender = nullptr;
    std::uint64_t stream = 0;
  };

  TunPacketRouter(int tun, int wake);
  void readLoop();
  void deliver(std::span<const std::span<const std::uint8_t>> packets);
  void writeToInterface(const OffloadWrite& write);
  void forget(const net::IPAddress& address, std::uint64_t stream);

  const int tun_;
  const int wake_;         // an eventfd that ends the read loop
  mutable std::mutex mu_;  // guards routes_ and next_stream_; held while a packet is sent
  std::map<net::IPAddress, Route> routes_;
  std::uint64_t next_stream_ = 1;
  std::atomic<std::uint64_t> to_interface_{0};
  std::atomic<std::uint64_t> to_clients_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::jthread reader_;
};

}  // namespace veraro::testbed
