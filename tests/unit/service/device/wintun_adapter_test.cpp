/*
 * Tests openWintunAdapter and its devices against a FakeWintun that logs each call it receives, so
 * each test checks both the returned result and the exact order of trust checks, loads, lookups,
 * opens, closes and unloads. The fixture writes a known DLL image into a temporary directory. It
 * builds a WintunSetup naming that directory and digest, a directory check that returns trust_,
 * and the fake's library and interface ids, then opens through a FakeClock. Many tests swap in a
 * fresh fake per case so each log starts empty. Adapter tests cover trust, digest, loading, lookup
 * and identity failures; device tests cover the session ring's start, reads, writes and close,
 * including a close that ends a blocked read.
 */
#include "service/device/wintun_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "fakes/fake_wintun_library.hpp"
#include "service/device/device_errors.hpp"
#include "support/fake_clock.hpp"
#include "support/packet_builder.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using testing::FakeClock;
using testing::FakeWintun;
using testing::PacketBuilder;
using testing::PacketBytes;
using testing::TempDir;

// Windows error codes the fakes are made to fail with; carriesWindowsError then looks for them
// anywhere in the returned error's cause chain.
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kDeviceNotConnected = 1167;

// The DLL's stand-in content: a million 'a', whose SHA-256 is a published
// test vector, so the digest is checked against a value this code did not
// compute, over many reads.
const std::string& dllBytes() {
  // A function-local static, so the million-byte string is built once and shared by the fixture
  // and by the cases that corrupt a copy of it.
  static const std::string bytes(1'000'000, 'a');
  return bytes;
}
constexpr const char* kDllDigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// True when `error` or one of its causes carries the Windows error `code`.
bool carriesWindowsError(const Error& error, std::uint32_t code) {
  // Checks the error itself first, then recurses into each cause, so a code wrapped at any depth
  // is still found.
  if (error.sysDomain() == SysDomain::Windows && error.sysCode() == code) {
    return true;
  }
  return std::ranges::any_of(error.causes(),
                             [&](const Error& cause) { return carriesWindowsError(cause, code); });
}

// Built afresh on each call, so tests compare a written or sent packet against an equal but
// separate value.
PacketBytes goodPacket() {
  return PacketBuilder("10.0.0.1", "10.0.0.2").build();
}

class WintunAdapterTest : public ::testing::Test {
 protected:
  // Runs before every test, so each starts with a DLL whose bytes match kDllDigest; cases that
  // damage the file rewrite it themselves.
  WintunAdapterTest() { dir_.write("wintun.dll", dllBytes()); }

  // Builds a new WintunSetup on each call and reads wintun_ and trust_ at that moment, so a test
  // that replaces the fake or sets trust_ beforehand is seen by the next open.
  Result<std::unique_ptr<WintunAdapter>> open() {
    WintunSetup setup;
    setup.directory = dir_.path();
    setup.expected_sha256 = kDllDigest;
    // The check logs "trust <dir>" into the fake's own log, which is how the ordering test proves
    // the directory is checked before the DLL is loaded.
    setup.check_directory = [this](const std::filesystem::path& dir) -> Status {
      wintun_->note("trust " + pathText(dir));
      return trust_;
    };
    setup.library = wintun_->library();
    setup.interface_ids = wintun_->interfaceIds();
    return openWintunAdapter(std::move(setup), clock_);
  }

  // Keeps the adapter in adapter_ so it outlives the returned device; on failure it records the
  // problem with EXPECT and returns null, so callers must ASSERT_TRUE on the result.
  std::unique_ptr<ServicePacketDevice> openStartedDevice() {
    auto adapter = open();
    EXPECT_TRUE(adapter) << adapter.error().text();
    if (!adapter) {
      return nullptr;
    }
    adapter_ = std::move(*adapter);
    auto device = adapter_->open();
    EXPECT_TRUE(device) << device.error().text();
    if (!device) {
      return nullptr;
    }
    EXPECT_TRUE((*device)->start());
    return std::move(*device);
  }

  [[nodiscard]] std::string dllPath() const { return pathText(dir_ / "wintun.dll"); }
  // True only when the fake saw a load of exactly this directory's wintun.dll path.
  [[nodiscard]] bool loaded() const { return wintun_->logged("load " + dllPath()); }
  // Matches any line starting with "create", whatever adapter name or GUID follows.
  [[nodiscard]] bool created() const {
    return std::ranges::any_of(wintun_->log(),
                               [](const std::string& line) { return line.starts_with("create"); });
  }

  TempDir dir_;
  // Left default-constructed, which the passing tests rely on as success; a case that sets it to a
  // failure makes the directory check refuse.
  Status trust_;
  std::shared_ptr<FakeWintun> wintun_ = std::make_shared<FakeWintun>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<WintunAdapter> adapter_;
  // Sized kDeviceMTU, so a read can take any packet the device accepts, including the 1500-byte
  // one below.
  PacketBytes buffer_ = PacketBytes(kDeviceMTU);
};

// With the adapter already present, nothing is created: trust, load and all ten lookups come
// first, then the named open, then the LUID and the index and GUID derived from it.
TEST_F(WintunAdapterTest, OpensTheExistingAdapterAfterEveryCheckInOrder) {
  wintun_->adapterExists();
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_EQ((*adapter)->info(), (PacketDeviceInfo{.mtu = 1500,
                                                  .interface_index = FakeWintun::kIndex,
                                                  .interface_luid = FakeWintun::kLUID,
                                                  .backend = "wintun"}));
  const std::string luid = std::to_string(FakeWintun::kLUID);
  const std::vector<std::string> expected = {
      "trust " + pathText(dir_.path()),
      "load " + dllPath(),
      "lookup WintunOpenAdapter",
      "lookup WintunCreateAdapter",
      "lookup WintunGetAdapterLUID",
      "lookup WintunCloseAdapter",
      "lookup WintunStartSession",
      "lookup WintunEndSession",
      "lookup WintunReceivePacket",
      "lookup WintunReleaseReceivePacket",
      "lookup WintunAllocateSendPacket",
      "lookup WintunSendPacket",
      "open ZEL VPN Wintun",
      "luid",
      "index of " + luid,
      "guid of " + luid,
  };
  EXPECT_EQ(wintun_->log(), expected);
}

TEST_F(WintunAdapterTest, CreatesTheAdapterWithTheServicesGUIDOnlyWhenNoneExists) {
  // Each of these three codes counts as "no adapter", so the adapter is created instead; a fresh
  // fake per code keeps one code's log out of the next.
  for (const std::uint32_t missing : {kWinFileNotFound, kWinPathNotFound, kWinElementNotFound}) {
    wintun_ = std::make_shared<FakeWintun>();
    wintun_->failOpen(Error::fromWindows("WintunOpenAdapter", missing));
    auto adapter = open();
    ASSERT_TRUE(adapter) << missing << ": " << adapter.error().text();
    EXPECT_TRUE(wintun_->logged("create ZEL VPN Wintun / ZEL VPN / the service's GUID")) << missing;
  }

  // An adapter that exists but cannot be opened is never replaced.
  struct Case {
    const char* name;
    std::function<void(FakeWintun&)> fault;
    bool creates;
  };
  // Open denied fails without an attempt to create; create denied did attempt it, so created() is
  // true, yet both end as Code::Driver with the DLL unloaded last.
  const std::vector<Case> failures = {
      {"open denied",
       [](FakeWintun& w) { w.failOpen(Error::fromWindows("WintunOpenAdapter", kAccessDenied)); },
       false},
      {"create denied",
       [](FakeWintun& w) {
         w.failCreate(Error::fromWindows("WintunCreateAdapter", kAccessDenied));
       },
       true},
  };
  for (const Case& c : failures) {
    wintun_ = std::make_shared<FakeWintun>();
    c.fault(*wintun_);
    auto adapter = open();
    ASSERT_FALSE(adapter) << c.name;
    EXPECT_EQ(adapter.error().code(), Code::Driver) << c.name;
    EXPECT_TRUE(carriesWindowsError(adapter.error(), kAccessDenied)) << adapter.error().text();
    EXPECT_EQ(created(), c.creates) << c.name;
    EXPECT_EQ(wintun_->log().back(), "unload") << c.name;
  }
}

// Failed trust gives Code::Denied, wrong bytes give Code::Trust, and a missing or non-regular file
// gives Code::Driver; in every case the DLL is never loaded.
TEST_F(WintunAdapterTest, TheDllIsNeverLoadedUnlessTheDirectoryAndTheDigestPass) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, Status&)> prepare;
    Code code;
  };
  const std::vector<Case> cases = {
      {"untrusted directory",
       [](const TempDir&, Status& trust) { trust = fail(Code::Denied, "writable by users"); },
       Code::Denied},
      {"one byte different",
       [](const TempDir& dir, Status&) {
         std::string bytes = dllBytes();
         // Changing one byte keeps the size at a million, so only the digest can catch it.
         bytes[bytes.size() / 2] = 'b';
         dir.write("wintun.dll", bytes);
       },
       Code::Trust},
      {"empty file", [](const TempDir& dir, Status&) { dir.write("wintun.dll", ""); }, Code::Trust},
      {"missing", [](const TempDir& dir, Status&) { std::filesystem::remove(dir / "wintun.dll"); },
       Code::Driver},
      {"a directory",
       [](const TempDir& dir, Status&) {
         // A directory of the right name holding a correct image, so only a check that wintun.dll
         // is a regular file can refuse it.
         std::filesystem::remove(dir / "wintun.dll");
         std::filesystem::create_directory(dir / "wintun.dll");
         dir.write("wintun.dll/wintun.dll", dllBytes());
       },
       Code::Driver},
  };
  for (const Case& c : cases) {
    wintun_ = std::make_shared<FakeWintun>();
    // Restores the valid file and a passing trust_ before each case, since the previous case may
    // have changed either.
    dir_.write("wintun.dll", dllBytes());
    trust_ = {};
    c.prepare(dir_, trust_);
    auto adapter = open();
    ASSERT_FALSE(adapter) << c.name;
    EXPECT_EQ(adapter.error().code(), c.code) << c.name << ": " << adapter.error().text();
    EXPECT_FALSE(loaded()) << c.name;
    // remove_all rather than remove, because the "a directory" case leaves a non-empty directory
    // at this path.
    std::filesystem::remove_all(dir_ / "wintun.dll");
  }
}

// The link's target has the right bytes, so only a refusal of links themselves yields this Driver
// error without loading.
TEST_F(WintunAdapterTest, ALinkNamedWintunDllIsRefusedThoughItsTargetMatches) {
  dir_.write("elsewhere.dll", dllBytes());
  std::filesystem::remove(dir_ / "wintun.dll");
  std::error_code ec;
  std::filesystem::create_symlink(dir_ / "elsewhere.dll", dir_ / "wintun.dll", ec);
  if (ec) {
    GTEST_SKIP() << "no symbolic links here (" << ec.message()
                 << "); the Windows tests make one with CreateSymbolicLinkW";
  }
  auto adapter = open();
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().code(), Code::Driver) << adapter.error().text();
  EXPECT_FALSE(loaded());
}

TEST_F(WintunAdapterTest, LoadAndLookupFailures) {
  // A failed load carries its Windows code in the causes, and no function is looked up after it.
  wintun_->failLoad(Error::fromWindows("LoadLibraryExW", 193));
  auto unloadable = open();
  ASSERT_FALSE(unloadable);
  EXPECT_EQ(unloadable.error().code(), Code::Driver);
  EXPECT_TRUE(carriesWindowsError(unloadable.error(), 193)) << unloadable.error().text();
  EXPECT_FALSE(wintun_->logged("lookup WintunOpenAdapter"));

  // Every function is looked up; the failures come back together.
  wintun_ = std::make_shared<FakeWintun>();
  // Two lookups fail, yet all ten are still attempted; both failures come back as the two causes,
  // the DLL is unloaded, and no adapter open follows.
  wintun_->failLookup(WintunFunction::CreateAdapter, Error::fromWindows("GetProcAddress", 127));
  wintun_->failLookup(WintunFunction::SendPacket, Error::fromWindows("GetProcAddress", 127));
  auto incomplete = open();
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().code(), Code::Driver);
  EXPECT_EQ(incomplete.error().causes().size(), 2U) << incomplete.error().text();
  const auto log = wintun_->log();
  EXPECT_EQ(
      std::ranges::count_if(log, [](const std::string& l) { return l.starts_with("lookup"); }), 10);
  EXPECT_EQ(log.back(), "unload");
  EXPECT_FALSE(wintun_->logged("open ZEL VPN Wintun"));
}

// Each case opens an existing adapter whose identity does not check out: a GUID off by one bit, a
// GUID or index that cannot be read, or a zero index or LUID.
TEST_F(WintunAdapterTest, AnAdapterThatIsNotTheServicesOwnIsClosedAndRefused) {
  struct Case {
    const char* name;
    std::function<void(FakeWintun&)> fault;
  };
  const std::vector<Case> cases = {
      {"another GUID",
       [](FakeWintun& w) {
         Guid other = wintunAdapterGUID;
         // Flips the lowest bit of the last byte, so the GUID differs from the service's by
         // exactly one bit.
         other.data4[7] ^= 1U;
         w.reportGuid(other);
       }},
      {"no GUID",
       [](FakeWintun& w) {
         w.reportGuid(fail(Error::fromWindows("ConvertInterfaceLuidToGuid", 87)));
       }},
      {"no index",
       [](FakeWintun& w) {
         w.reportIndex(fail(Error::fromWindows("ConvertInterfaceLuidToIndex", 87)));
       }},
      {"index 0", [](FakeWintun& w) { w.reportIndex(0U); }},
      {"LUID 0", [](FakeWintun& w) { w.reportLUID(0); }},
  };
  for (const Case& c : cases) {
    wintun_ = std::make_shared<FakeWintun>();
    wintun_->adapterExists();
    c.fault(*wintun_);
    auto adapter = open();
    ASSERT_FALSE(adapter) << c.name;
    EXPECT_EQ(adapter.error().code(), Code::Driver) << c.name;
    const auto log = wintun_->log();
    ASSERT_GE(log.size(), 2U);
    // The last two log lines prove the opened adapter handle is closed before the DLL is freed.
    EXPECT_EQ((std::vector(log.end() - 2, log.end())),
              (std::vector<std::string>{"close adapter", "unload"}))
        << c.name;
  }
}

TEST_F(WintunAdapterTest, CloseClosesTheAdapterThenFreesTheDllOnce) {
  wintun_->adapterExists();
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  const std::size_t before = wintun_->log().size();
  // The unload fails, so close reports that error; the second close succeeds without logging
  // again, and destroying the adapter adds nothing, leaving exactly one close and one unload.
  wintun_->failUnload(Error::fromWindows("FreeLibrary", 6));
  auto closed = (*adapter)->close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(carriesWindowsError(closed.error(), 6));
  EXPECT_TRUE((*adapter)->close());
  (*adapter).reset();
  const auto log = wintun_->log();
  EXPECT_EQ(std::vector(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"close adapter", "unload"}));
}

// The adapter closed while a device's ring still runs: the adapter handle
// and the DLL stay until the ring ends, and then go in that order.
TEST_F(WintunAdapterTest, ADeviceClosedAfterTheAdapterEndsItsRingBeforeTheDllIsFreed) {
  auto device = openStartedDevice();
  ASSERT_TRUE(device);
  const std::size_t before = wintun_->log().size();
  // Closing the adapter under a running ring logs nothing yet and refuses new devices, but the
  // running device can still send.
  ASSERT_TRUE(adapter_->close());
  EXPECT_EQ(wintun_->log().size(), before) << "closed under a running ring";
  EXPECT_FALSE(adapter_->open()) << "no new device once closed";

  EXPECT_EQ(device->write(goodPacket()), goodPacket().size());
  ASSERT_TRUE(device->close());
  const auto log = wintun_->log();
  EXPECT_EQ(std::vector(log.begin() + static_cast<std::ptrdiff_t>(before), log.end()),
            (std::vector<std::string>{"allocate 28", "send", "end", "close adapter", "unload"}));
  adapter_.reset();
  // Destroying the adapter after this must not close or unload a second time.
  EXPECT_EQ(wintun_->log().size(), log.size()) << "closed twice";
}

// A device opened before the close but started after it gets no ring.
TEST_F(WintunAdapterTest, ARingIsNotStartedOnAClosedAdapter) {
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto device = (*adapter)->open();
  ASSERT_TRUE(device);
  ASSERT_TRUE((*adapter)->close());
  // The device was opened before the close, but starting it afterwards fails with Code::Driver and
  // never starts a session.
  const Status started = (*device)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), Code::Driver);
  EXPECT_FALSE(wintun_->logged("start 4194304"));
}

#ifdef __linux__
// The DLL's file is still open from its hashing when the library is loaded
// (on Windows that handle shares reading only), and closed after.
TEST_F(WintunAdapterTest, TheHashedFileStaysOpenUntilTheLibraryIsLoaded) {
  // Looks for the file among this process's open descriptors by resolving each /proc/self/fd link.
  const auto open_here = [](const std::filesystem::path& file) {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      std::error_code link_error;
      if (std::filesystem::read_symlink(fd.path(), link_error) == file) {
        return true;
      }
    }
    return false;
  };
  std::optional<bool> open_at_load;
  // The hook runs at load time, so it records whether the hashed file was still open at that
  // moment.
  wintun_->onLoad([&](const std::filesystem::path& dll) { open_at_load = open_here(dll); });
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_EQ(open_at_load, true);
  EXPECT_FALSE(open_here(dir_ / "wintun.dll"));
}
#endif

TEST_F(WintunAdapterTest, OpenAfterCloseIsRefused) {
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  ASSERT_TRUE((*adapter)->close());
  auto device = (*adapter)->open();
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().code(), Code::Driver);
}

TEST_F(WintunAdapterTest, TheDeviceCarriesPacketsBothWaysThroughOneRing) {
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto device = (*adapter)->open();
  ASSERT_TRUE(device) << device.error().text();
  EXPECT_EQ((*device)->info(), (*adapter)->info());

  // A write before start fails with Code::Driver and sends nothing.
  auto early = (*device)->write(goodPacket());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), Code::Driver);
  EXPECT_TRUE(wintun_->sent().empty());

  ASSERT_TRUE((*device)->start());
  EXPECT_TRUE(wintun_->logged("start 4194304"));
  EXPECT_EQ((*device)->write(goodPacket()), goodPacket().size());
  EXPECT_EQ(wintun_->sent(), std::vector<PacketBytes>{goodPacket()});
  EXPECT_TRUE(wintun_->logged("allocate 28"));

  const PacketBytes v6 = PacketBuilder("fd00::1", "fd00::2").size(1500).build();
  wintun_->pushPacket(v6);
  // The 1500-byte IPv6 packet is read back unchanged, and held() at 0 shows its ring slot was
  // released.
  ASSERT_EQ((*device)->read(buffer_), v6.size());
  EXPECT_EQ(buffer_, v6);
  EXPECT_EQ(wintun_->held(), 0U);

  ASSERT_TRUE((*device)->close());
  // Closing the device ends the session as the last logged step.
  EXPECT_EQ(wintun_->log().back(), "end");
}

TEST_F(WintunAdapterTest, APacketOutsideTheLengthRulesIsReleasedAndRefused) {
  auto device = openStartedDevice();
  ASSERT_TRUE(device);
  // A 19-byte packet and one of kDeviceMTU + 1 bytes are both refused with Code::Denied, and
  // held() at 0 shows the slot was released even on refusal.
  for (const std::size_t size : {std::size_t{19}, kDeviceMTU + 1}) {
    wintun_->pushPacket(PacketBytes(size, 0x45));
    auto read = device->read(buffer_);
    ASSERT_FALSE(read) << size;
    EXPECT_EQ(read.error().code(), Code::Denied) << size;
    EXPECT_EQ(wintun_->held(), 0U) << size;
  }
}

TEST_F(WintunAdapterTest, RingFailuresAreVerifiedDriverRequired) {
  wintun_->failStart(Error::fromWindows("WintunStartSession", kAccessDenied));
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto device = (*adapter)->open();
  ASSERT_TRUE(device);
  // Here only the first start fails; the retry succeeds, so a failed start leaves the device able
  // to start again.
  auto started = (*device)->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code(), Code::Driver);
  EXPECT_TRUE(carriesWindowsError(started.error(), kAccessDenied));
  ASSERT_TRUE((*device)->start());

  wintun_->pushReceiveError(Error::fromWindows("WintunReceivePacket", kDeviceNotConnected));
  auto read = (*device)->read(buffer_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), Code::Driver);
  EXPECT_TRUE(carriesWindowsError(read.error(), kDeviceNotConnected));

  // An allocation failure surfaces with its Windows code and nothing reaches the sent list.
  wintun_->failAllocate(Error::fromWindows("WintunAllocateSendPacket", 111));
  auto written = (*device)->write(goodPacket());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code(), Code::Driver);
  EXPECT_TRUE(carriesWindowsError(written.error(), 111));
  EXPECT_TRUE(wintun_->sent().empty());
}

TEST_F(WintunAdapterTest, AnEmptyRingIsPolledUntilClose) {
  auto device = openStartedDevice();
  ASSERT_TRUE(device);
  std::optional<Result<std::size_t>> read;
  {
    std::jthread reader([&] { read = device->read(buffer_); });
    // Waits until the reader is parked on the clock, so the close below lands on a read already
    // polling an empty ring.
    ASSERT_TRUE(clock_->awaitWaiters(1));
    EXPECT_TRUE(device->close());
  }  // the reader returned without the clock moving
  // The jthread has joined at the closing brace, so read is set; it must hold an error, namely a
  // closed pipe.
  ASSERT_TRUE(read.has_value() && !read->has_value());
  EXPECT_TRUE(isClosedPipe(read->error())) << read->error().text();
  EXPECT_EQ(wintun_->log().back(), "end");
}

}  // namespace
}  // namespace veraro
