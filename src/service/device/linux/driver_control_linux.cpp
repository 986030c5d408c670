// The self driver exists on Windows only; its protocol is tested on Linux
// with a fake control handle.

#include "service/device/driver_device.hpp"

namespace veraro {

Result<std::unique_ptr<DriverControl>> openDriverControl() {
  return fail(Error::plain("open \\\\.\\VerAroNet: the self driver exists on Windows only"));
}

}  // namespace veraro
