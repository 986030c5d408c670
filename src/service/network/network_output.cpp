/*
 * Appends script output while the total stays within kNetworkOutputLimit, comparing each write
 * with the room left so the sum is never formed.
 */
#include "service/network/network_output.hpp"

namespace veraro {

Status LimitedNetworkOutput::write(std::string_view bytes) {
  if (bytes.size() > kNetworkOutputLimit - data_.size()) {
    return fail(Code::Config, "network script output larger than " +
                                  std::to_string(kNetworkOutputLimit) + " bytes");
  }
  data_.append(bytes);
  return {};
}

}  // namespace veraro
