/*
 * Tests a packet device that talks to a driver through request codes, run against a fake driver
 * and a fake clock. Each test attaches through attachPacketDevice, which sends one Query and
 * checks its 32-byte reply field by field before handing back a device. The fake records every
 * request with its code, input and output size, and counts how often the handle was closed, so
 * each test checks exactly what went to the driver. Then start, read and write are driven request
 * by request, and close is checked for waking a waiting read, for keeping its first result and for
 * stopping later requests.
 */
#include "service/device/driver_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_driver_control.hpp"
#include "service/device/device_errors.hpp"
#include "support/fake_clock.hpp"
#include "support/packet_builder.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeDriver;
using testing::PacketBuilder;
using testing::PacketBytes;

// Windows error numbers fed to the fake so the tests can check that the same number comes back out
// of the device's errors.
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kDeviceNotConnected = 1167;

PacketBytes goodPacket() {
  return PacketBuilder("10.0.0.1", "10.0.0.2").build();
}

class DriverDeviceTest : public ::testing::Test {
 protected:
  // Each call opens a fresh handle on whatever driver_ holds at that moment, so tests that replace
  // driver_ attach to the new fake.
  Result<std::unique_ptr<ServicePacketDevice>> attach() {
    return attachPacketDevice(driver_->open(), clock_);
  }

  // Returns nullptr when attaching fails, so callers only need ASSERT_TRUE on the result; the
  // EXPECTs have already logged why.
  std::unique_ptr<ServicePacketDevice> attachStarted() {
    auto device = attach();
    EXPECT_TRUE(device) << device.error().text();
    if (!device) {
      return nullptr;
    }
    EXPECT_TRUE((*device)->start());
    return std::move(*device);
  }

  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  PacketBytes buffer_ = PacketBytes(kDeviceMTU);
};

// The eight edits together show the reply layout the device checks: version at byte 0, MTU at 4, a
// fixed value at 8, a flag at 12, the index at 16, a reserved word at 20 and the 8-byte LUID at
// 24, all little-endian, 32 bytes in all.
TEST_F(DriverDeviceTest, AQueryReplyThatBreaksARuleIsRefusedAndTheHandleClosed) {
  struct Case {
    std::string name;
    std::function<void(FakeDriver&)> edit;
  };
  const std::vector<Case> cases = {
      {"31 bytes", [](FakeDriver& d) { d.queryReturns(31); }},
      {"version 2", [](FakeDriver& d) { d.putLE(0, 2, 4); }},
      {"MTU 1400", [](FakeDriver& d) { d.putLE(4, 1400, 4); }},
      {"fixed value 63", [](FakeDriver& d) { d.putLE(8, 63, 4); }},
      {"flag 2", [](FakeDriver& d) { d.putLE(12, 2, 4); }},
      {"index 0", [](FakeDriver& d) { d.putLE(16, 0, 4); }},
      {"reserved 1", [](FakeDriver& d) { d.putLE(20, 1, 4); }},
      {"LUID 0", [](FakeDriver& d) { d.putLE(24, 0, 8); }},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, so one case's edit does not carry over and closes() counts from
    // zero.
    driver_ = std::make_shared<FakeDriver>();
    c.edit(*driver_);
    auto device = attach();
    ASSERT_FALSE(device) << c.name;
    EXPECT_EQ(device.error().code(), Code::Config) << c.name;
    // Exactly one close shows the device releases the handle it was given when it refuses the
    // reply.
    EXPECT_EQ(driver_->closes(), 1) << c.name;
  }
}

TEST_F(DriverDeviceTest, AValidQueryReplyDescribesTheDriversAdapter) {
  // Both flag values are accepted, and the index and LUID are set to values with high bits set so
  // truncation would show.
  for (const std::uint64_t flag : {0ULL, 1ULL}) {
    driver_ = std::make_shared<FakeDriver>();
    driver_->putLE(12, flag, 4);
    driver_->putLE(16, 0xFFFFFFFFU, 4);
    driver_->putLE(24, 0xFF35000000000123ULL, 8);
    auto device = attach();
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ((*device)->info(), (PacketDeviceInfo{.mtu = 1500,
                                                   .interface_index = 0xFFFFFFFFU,
                                                   .interface_luid = 0xFF35000000000123ULL,
                                                   .backend = "self"}));
    EXPECT_EQ(driver_->closes(), 0);
    const auto requests = driver_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].code, DriverRequest::Query);
    EXPECT_TRUE(requests[0].input.empty());
    // The query sends no input and asks for exactly the 32 bytes the reply layout needs.
    EXPECT_EQ(requests[0].output_size, 32U);
  }
}

TEST_F(DriverDeviceTest, AFailedQueryReturnsTheDriversErrorAndClosesTheHandle) {
  // Unlike a malformed reply, which gives Code::Config, a failed request comes back with the
  // driver's own system code and no code of the device's.
  driver_->failRequest(DriverRequest::Query, Error::fromWindows("DeviceIoControl", kAccessDenied));
  auto device = attach();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().sysCode(), kAccessDenied);
  EXPECT_EQ(device.error().firstCode(), Code::None);
  EXPECT_EQ(driver_->closes(), 1);
}

TEST_F(DriverDeviceTest, StartSendsTheAdapterLUIDEveryTime) {
  auto device = attachStarted();
  ASSERT_TRUE(device);
  // A second start on a started device is allowed and sends the request again, giving three
  // requests: the query and two starts.
  ASSERT_TRUE(device->start());
  // The start input is 16 bytes and the same on every call.
  const PacketBytes input = {1, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0x35, 0};
  const auto requests = driver_->requests();
  ASSERT_EQ(requests.size(), 3U);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(requests[i].code, DriverRequest::Start);
    EXPECT_EQ(requests[i].input, input);
    EXPECT_EQ(requests[i].output_size, 0U);
  }

  // Start expects no output, so a reply of 4 bytes counts as a refusal and maps to Code::Denied.
  driver_->startReturns(4);
  auto refused = device->start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);

  driver_->failRequest(DriverRequest::Start, Error::fromWindows("DeviceIoControl", kAccessDenied));
  auto failed = device->start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sysCode(), kAccessDenied);
}

TEST_F(DriverDeviceTest, ReceiveErrorsOfTheDriver) {
  auto device = attachStarted();
  ASSERT_TRUE(device);

  // No packet waiting: the read polls again after 10 ms on the clock.
  std::optional<Result<std::size_t>> read;
  {
    // Waiting until the reader sleeps on the fake clock before pushing the packet makes sure the
    // first Receive found nothing; the advance of 10 ms then wakes it for the second Receive,
    // which gives the count of 2.
    std::jthread reader([&] { read = device->read(buffer_); });
    ASSERT_TRUE(clock_->awaitWaiters(1));
    driver_->pushPacket(goodPacket());
    clock_->advance(10ms);
  }
  EXPECT_EQ(read, goodPacket().size());
  EXPECT_EQ(driver_->requestCount(DriverRequest::Receive), 2U);
  // The read asks the driver for as many bytes as the caller's buffer holds.
  EXPECT_EQ(driver_->requests().back().output_size, kDeviceMTU);

  driver_->pushReceiveError(Error::fromWindows("DeviceIoControl", kDriverBufferTooSmall));
  auto short_buffer = device->read(buffer_);
  ASSERT_FALSE(short_buffer);
  EXPECT_TRUE(isShortBuffer(short_buffer.error())) << short_buffer.error().text();

  driver_->pushReceiveError(Error::fromWindows("DeviceIoControl", kDeviceNotConnected));
  auto gone = device->read(buffer_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sysCode(), kDeviceNotConnected);
}

TEST_F(DriverDeviceTest, SendPassesThePacketAndANonZeroCountIsARefusal) {
  auto device = attachStarted();
  ASSERT_TRUE(device);
  // A send returns the packet's length, not a byte count from the driver.
  EXPECT_EQ(device->write(goodPacket()), goodPacket().size());
  const auto sent = driver_->requests().back();
  EXPECT_EQ(sent.code, DriverRequest::Send);
  EXPECT_EQ(sent.input, goodPacket());
  EXPECT_EQ(sent.output_size, 0U);

  // Like start, send expects no output, so any nonzero count from the driver makes the write fail
  // with Code::Denied.
  driver_->sendReturns(goodPacket().size());
  auto refused = device->write(goodPacket());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);
}

TEST_F(DriverDeviceTest, CloseEndsAWaitingReadAndEveryCloseReturnsTheFirstResult) {
  // The first close fails with system code 6, so later closes can be shown to repeat that stored
  // result.
  driver_->closeWith(fail(Error::fromWindows("CloseHandle", 6)));
  auto device = attachStarted();
  ASSERT_TRUE(device);
  std::optional<Result<std::size_t>> read;
  {
    std::jthread reader([&] { read = device->read(buffer_); });
    ASSERT_TRUE(clock_->awaitWaiters(1));
    auto closed = device->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().sysCode(), 6);
  }  // the reader returned without the clock moving
  // The read finished and produced an error, not a value.
  ASSERT_TRUE(read.has_value() && !read->has_value());
  EXPECT_TRUE(isClosedPipe(read->error())) << read->error().text();

  // The fake would now close cleanly, yet the second close still reports error 6 and the handle
  // was closed only once.
  driver_->closeWith({});
  auto again = device->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysCode(), 6);
  EXPECT_EQ(driver_->closes(), 1);

  // The gate sends nothing once closed.
  const std::size_t sent = driver_->requests().size();
  // All three calls fail without sending a request, as the unchanged request count shows.
  EXPECT_FALSE(device->start());
  EXPECT_FALSE(device->write(goodPacket()));
  EXPECT_FALSE(device->read(buffer_));
  EXPECT_EQ(driver_->requests().size(), sent);
}

}  // namespace
}  // namespace veraro
