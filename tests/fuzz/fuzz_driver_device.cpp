// The self backend's reading of its driver: the query reply, then the
// packets the driver hands over. The input is the query reply (up to 32
// bytes, led by its length byte), then each received packet as a 16-bit
// big-endian count the driver reports and the bytes it copies; when the
// input runs out the driver fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.hpp"
#include "fuzz_support.hpp"
#include "packet/ip_packet.hpp"
#include "service/device/driver_device.hpp"

namespace {

using namespace veraro;

class ScriptedDriver final : public DriverControl {
 public:
  explicit ScriptedDriver(fuzz::InputReader input) : input_(input) {}

  Status close() override { return {}; }

  Result<std::size_t> control(DriverRequest request, std::span<const std::uint8_t>,
                              std::span<std::uint8_t> output) override {
    if (request == DriverRequest::Start || request == DriverRequest::Send) {
      return std::size_t{0};
    }
    const std::size_t reported = request == DriverRequest::Query
                                     ? input_.byte() % (kDriverQueryReplySize + 1)
                                     : input_.be16();
    const auto rest = input_.rest();
    if (rest.empty()) {
      return fail(Error::fromWindows("the driver", 31));
    }
    const std::size_t copied = std::min({reported, rest.size(), output.size()});
    std::copy_n(rest.begin(), copied, output.begin());
    for (std::size_t i = 0; i < copied; ++i) {
      (void)input_.byte();
    }
    return reported;
  }

 private:
  fuzz::InputReader input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto device = attachPacketDevice(std::make_unique<ScriptedDriver>(fuzz::InputReader(data, size)),
                                   systemClock());
  if (!device) {
    return 0;
  }
  const PacketDeviceInfo info = (*device)->info();
  fuzz::require(info.interface_index != 0 && info.interface_luid != 0 && info.mtu == 1500,
                "an accepted driver names its interface");
  if (!(*device)->start()) {
    return 0;
  }
  std::vector<std::uint8_t> buffer(kDeviceMTU);
  for (std::size_t reads = 0; reads <= size; ++reads) {
    const auto got = (*device)->read(buffer);
    if (!got) {
      break;
    }
    fuzz::require(*got <= buffer.size(), "a packet fits the buffer");
    const auto packet = std::span<const std::uint8_t>(buffer).first(*got);
    fuzz::require(inspectIPPacket(packet, kDeviceMTU).has_value(),
                  "a delivered packet passes the packet check");
  }
  (void)(*device)->close();
  return 0;
}
