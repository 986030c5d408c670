#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "service/device/driver_device.hpp"

namespace veraro {
namespace {

// No VerAroNet driver is installed where the tests run: the system's error of
// the open comes back as it is, for the session to join with
// verified_driver_required.
TEST(DriverControlWindows, WithoutTheDriverTheOpenFailsWithTheSystemError) {
  auto device = openPacketDevice(systemClock());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().sysDomain(), SysDomain::Windows) << device.error().text();
  EXPECT_NE(device.error().sysCode(), 0);
  EXPECT_EQ(device.error().firstCode(), Code::None);
}

}  // namespace
}  // namespace veraro
