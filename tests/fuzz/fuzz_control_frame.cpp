// The control frame reader over a stream that delivers the input in pieces.
// The first byte is the largest piece (0 means 256), bit 0 of the second
// picks the record (request or reply); frames are read until one fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "control/service_protocol.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace veraro;

class ChunkedControlStream final : public ControlStream {
 public:
  ChunkedControlStream(std::span<const std::uint8_t> incoming, std::size_t chunk)
      : incoming_(incoming), chunk_(chunk) {}

  Result<std::size_t> read(const Context&, std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min({buffer.size(), chunk_, incoming_.size()});
    std::copy_n(incoming_.begin(), n, buffer.begin());
    incoming_ = incoming_.subspan(n);
    return n;
  }
  Result<std::size_t> write(const Context&, std::span<const std::uint8_t> data) override {
    return data.size();
  }

 private:
  std::span<const std::uint8_t> incoming_;
  std::size_t chunk_;
};

template <class Record>
void readFrames(ControlStream& stream) {
  for (int frame = 0; frame < 16; ++frame) {
    Record record;
    const Record before = record;
    if (!readServiceFrame(Context::background(), stream, record)) {
      fuzz::require(record == before, "a failed read leaves the destination unchanged");
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t piece = input.byte();
  const std::size_t chunk = piece == 0 ? 256 : piece;
  const bool reply = (input.byte() & 1U) != 0;
  ChunkedControlStream stream(input.rest(), chunk);
  if (reply) {
    readFrames<ServiceReply>(stream);
  } else {
    readFrames<ServiceRequest>(stream);
  }
  return 0;
}
