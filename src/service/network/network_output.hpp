#pragma once

// The bounded buffer that takes the network script's standard output or
// standard error: a script that writes more than 1 MiB on either stream
// fails, so a runaway script cannot grow the service without limit.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veraro {

inline constexpr std::size_t kNetworkOutputLimit = std::size_t{1} << 20;

class LimitedNetworkOutput {
 public:
  // Appends `bytes`; when the buffer would grow beyond 1 MiB it is left as
  // it is and the write fails with Code::Config.
  Status write(std::string_view bytes);

  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace veraro
