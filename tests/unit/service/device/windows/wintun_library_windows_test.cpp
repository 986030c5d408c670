// The Wintun backend on the system's loader and IP Helper, with the test-only
// stand-in wintun.dll (testbed/wintun) in place of the real one: Wine has no
// Wintun driver. Each test copies the stand-in into a directory of its own
// and expects the digest of that copy; the trust check of the directory is a
// fixed verdict here, since Wine does not model access lists (the check's
// place in the order is tested with fakes).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// IP Helper's headers need the Winsock definitions first (winsock2.h brings
// windows.h).
#include <ws2ipdef.h>
//
#include <iphlpapi.h>
//
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "fakes/fake_wintun_library.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/wintun_adapter.hpp"
#include "support/packet_builder.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::FakeWintun;
using testing::PacketBuilder;
using testing::PacketBytes;
using testing::TempDir;

bool carriesWindowsError(const Error& error, std::uint32_t code) {
  if (error.sysDomain() == SysDomain::Windows && error.sysCode() == code) {
    return true;
  }
  return std::ranges::any_of(error.causes(),
                             [&](const Error& cause) { return carriesWindowsError(cause, code); });
}

std::string sha256Hex(const std::string& bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return hexEncode(std::span(digest).first(size));
}

// The stand-in's controls, through a reference of the test's own on the DLL
// that the code under test loads (the same file, so the same module).
class Standin {
 public:
  explicit Standin(const std::filesystem::path& dll) : module_(::LoadLibraryW(dll.c_str())) {
    EXPECT_NE(module_, nullptr) << "LoadLibraryW: " << ::GetLastError();
    if (module_ != nullptr) {
      function<void(WINAPI*)()>("StandinReset")();
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  ~Standin() {
    if (module_ != nullptr) {
      ::FreeLibrary(module_);
    }
  }

  void failOpen(DWORD error) { function<void(WINAPI*)(DWORD)>("StandinFailOpen")(error); }
  void setLUID(ULONG64 luid) { function<void(WINAPI*)(ULONG64)>("StandinSetLUID")(luid); }
  bool inject(std::span<const std::uint8_t> packet) {
    return function<BOOL(WINAPI*)(const BYTE*, DWORD)>("StandinInjectPacket")(
               packet.data(), static_cast<DWORD>(packet.size())) != FALSE;
  }
  LONG count(const char* what) {
    return function<LONG(WINAPI*)(const char*)>("StandinCount")(what);
  }
  struct Created {
    std::wstring name;
    std::wstring tunnel_type;
    GUID guid{};
  };
  std::optional<Created> created() {
    std::array<WCHAR, 128> name{};
    std::array<WCHAR, 128> type{};
    GUID guid{};
    if (!function<BOOL(WINAPI*)(WCHAR*, WCHAR*, GUID*)>("StandinCreated")(name.data(), type.data(),
                                                                          &guid)) {
      return std::nullopt;
    }
    return Created{name.data(), type.data(), guid};
  }

 private:
  template <class Fn>
  Fn function(const char* name) {
    using Generic = void (*)();
    const FARPROC found = module_ != nullptr ? ::GetProcAddress(module_, name) : nullptr;
    if (found == nullptr) {
      throw std::runtime_error(std::string("the stand-in wintun.dll lacks ") + name);
    }
    return reinterpret_cast<Fn>(reinterpret_cast<Generic>(found));
  }

  HMODULE module_;
};

class WintunWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto executable = currentExecutablePath();
    ASSERT_TRUE(executable) << executable.error().text();
    const auto standin = executable->parent_path() / "wintun-standin" / "wintun.dll";
    ASSERT_TRUE(std::filesystem::is_regular_file(standin))
        << "the stand-in wintun.dll is built with the testbed into " << standin.string();
    std::filesystem::copy_file(standin, dll());
    digest_ = sha256Hex(dir_.read("wintun.dll"));
    // The LUID the stand-in reports by default; index and GUID come from the
    // fake conversions unless a test takes the system's.
    ids_->reportIndex(42U);
  }

  [[nodiscard]] std::filesystem::path dll() const { return dir_ / "wintun.dll"; }

  Result<std::unique_ptr<WintunAdapter>> open(std::shared_ptr<const InterfaceIds> ids = nullptr,
                                              std::unique_ptr<WintunLibrary> library = nullptr) {
    WintunSetup setup;
    setup.directory = dir_.path();
    setup.expected_sha256 = digest_;
    setup.check_directory = [](const std::filesystem::path&) -> Status { return {}; };
    setup.library = library ? std::move(library) : systemWintunLibrary();
    setup.interface_ids = ids ? std::move(ids) : ids_->interfaceIds();
    return openWintunAdapter(std::move(setup), systemClock());
  }

  TempDir dir_;
  std::string digest_;
  std::shared_ptr<FakeWintun> ids_ = std::make_shared<FakeWintun>();
};

TEST_F(WintunWindowsTest, CreatesTheServicesAdapterOnceAndThenOpensIt) {
  Standin standin(dll());
  auto created = open();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ((*created)->info(), (PacketDeviceInfo{.mtu = 1500,
                                                  .interface_index = 42,
                                                  .interface_luid = 0x0035000000000042ULL,
                                                  .backend = "wintun"}));
  const auto made = standin.created();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, L"ZEL VPN Wintun");
  EXPECT_EQ(made->tunnel_type, L"ZEL VPN");
  const Guid guid{made->guid.Data1, made->guid.Data2, made->guid.Data3,
                  std::to_array(made->guid.Data4)};
  EXPECT_EQ(guid, wintunAdapterGUID);
  ASSERT_TRUE((*created)->close());
  EXPECT_EQ(standin.count("handles"), 0);

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(standin.count("creates"), 1);
  EXPECT_EQ((*opened)->info(), (*created)->info());
}

// The system's library, trying at its load what someone swapping the DLL
// would: open it for writing, rename it, delete it.
class SwappingLibrary final : public WintunLibrary {
 public:
  std::vector<DWORD> refusals;  // the errors of the three attempts

  Status load(const std::filesystem::path& dll) override {
    const HANDLE writer = ::CreateFileW(dll.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    refusals.push_back(writer == INVALID_HANDLE_VALUE ? ::GetLastError() : 0);
    if (writer != INVALID_HANDLE_VALUE) {
      ::CloseHandle(writer);
    }
    const std::filesystem::path aside = dll.parent_path() / "aside.dll";
    refusals.push_back(::MoveFileExW(dll.c_str(), aside.c_str(), 0) ? 0 : ::GetLastError());
    refusals.push_back(::DeleteFileW(dll.c_str()) ? 0 : ::GetLastError());
    return inner_->load(dll);
  }
  Status lookup(WintunFunction function) override { return inner_->lookup(function); }
  Status unload() override { return inner_->unload(); }
  Result<WintunAdapterHandle> openAdapter(std::string_view name) override {
    return inner_->openAdapter(name);
  }
  Result<WintunAdapterHandle> createAdapter(std::string_view name, std::string_view tunnel_type,
                                            const Guid& requested) override {
    return inner_->createAdapter(name, tunnel_type, requested);
  }
  std::uint64_t adapterLUID(WintunAdapterHandle adapter) override {
    return inner_->adapterLUID(adapter);
  }
  void closeAdapter(WintunAdapterHandle adapter) override { inner_->closeAdapter(adapter); }
  Result<WintunSessionHandle> startSession(WintunAdapterHandle adapter,
                                           std::uint32_t capacity) override {
    return inner_->startSession(adapter, capacity);
  }
  void endSession(WintunSessionHandle session) override { inner_->endSession(session); }
  Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle session) override {
    return inner_->receivePacket(session);
  }
  void releaseReceivePacket(WintunSessionHandle session, const std::uint8_t* packet) override {
    inner_->releaseReceivePacket(session, packet);
  }
  Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle session,
                                                     std::uint32_t size) override {
    return inner_->allocateSendPacket(session, size);
  }
  void sendPacket(WintunSessionHandle session, const std::uint8_t* packet) override {
    inner_->sendPacket(session, packet);
  }

 private:
  std::unique_ptr<WintunLibrary> inner_ = systemWintunLibrary();
};

// From its hashing until the library is loaded, the DLL's file can be
// neither written, renamed nor deleted: what is loaded is what was hashed.
TEST_F(WintunWindowsTest, TheHashedDllCannotBeSwappedBeforeItIsLoaded) {
  // No stand-in controls here: their own load of the DLL would hold it.
  auto swapping = std::make_unique<SwappingLibrary>();
  SwappingLibrary& library = *swapping;
  auto adapter = open(nullptr, std::move(swapping));
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_EQ(library.refusals, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION,
                                                  ERROR_SHARING_VIOLATION}));
  EXPECT_TRUE(std::filesystem::exists(dll()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "aside.dll"));
  ASSERT_TRUE((*adapter)->close());
}

// Once the DLL is freed, a call through the library is refused, never made
// into the freed module.
TEST_F(WintunWindowsTest, CallsAfterTheDllIsFreedAreRefused) {
  auto library = systemWintunLibrary();
  ASSERT_TRUE(library->load(dll()));
  for (const WintunFunction function : kWintunFunctions) {
    ASSERT_TRUE(library->lookup(function));
  }
  ASSERT_TRUE(library->unload());
  const auto opened = library->openAdapter(kWintunAdapterName);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(carriesWindowsError(opened.error(), ERROR_INVALID_HANDLE));
  EXPECT_FALSE(library->startSession(nullptr, kWintunRingCapacity));
  EXPECT_FALSE(library->receivePacket(nullptr));
  EXPECT_EQ(library->adapterLUID(nullptr), 0U);
  library->endSession(nullptr);
  library->closeAdapter(nullptr);
}

TEST_F(WintunWindowsTest, ADllOneByteDifferentIsNeverLoaded) {
  std::string bytes = dir_.read("wintun.dll");
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
  dir_.write("wintun.dll", bytes);
  auto adapter = open();
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().code(), Code::Trust) << adapter.error().text();
  EXPECT_EQ(::GetModuleHandleW(dll().c_str()), nullptr);
}

TEST_F(WintunWindowsTest, ADirectoryOrALinkNamedWintunDllIsRefused) {
  dir_.write("elsewhere.dll", dir_.read("wintun.dll"));
  std::filesystem::remove(dll());
  std::filesystem::create_directory(dll());
  auto directory = open();
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code(), Code::Driver) << directory.error().text();
  std::filesystem::remove(dll());

  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const auto target = dir_ / "elsewhere.dll";
  if (!::CreateSymbolicLinkW(dll().c_str(), target.c_str(), kUnprivileged)) {
    GTEST_SKIP() << "CreateSymbolicLinkW failed with " << ::GetLastError()
                 << " (no symbolic links without privilege here); links are refused in the "
                    "portable tests where the system makes them";
  }
  // Windows shows the link itself, a reparse point; Wine 8 makes the link but
  // shows it as a missing file. Refused either way, and never loaded.
  auto link = open();
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), Code::Driver) << link.error().text();
  EXPECT_EQ(::GetModuleHandleW(target.c_str()), nullptr);
}

TEST_F(WintunWindowsTest, AnAdapterWhoseLUIDBelongsToAnotherInterfaceIsRefused) {
  // The loopback interface exists under Wine too: its LUID, index and GUID
  // as the system lists them.
  MIB_IF_TABLE2* table = nullptr;
  if (::GetIfTable2(&table) != NO_ERROR || table == nullptr) {
    GTEST_SKIP() << "GetIfTable2 is not available here";
  }
  std::optional<MIB_IF_ROW2> loopback;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) {
      loopback = table->Table[i];
      break;
    }
  }
  ::FreeMibTable(table);
  if (!loopback) {
    GTEST_SKIP() << "the system lists no loopback interface";
  }

  const auto ids = systemInterfaceIds();
  const std::uint64_t luid = loopback->InterfaceLuid.Value;
  EXPECT_EQ(ids->luidToIndex(luid), loopback->InterfaceIndex);
  auto guid = ids->luidToGuid(luid);
  ASSERT_TRUE(guid) << guid.error().text();
  EXPECT_EQ(guid->data1, loopback->InterfaceGuid.Data1);
  EXPECT_EQ(guid->data4, std::to_array(loopback->InterfaceGuid.Data4));

  Standin standin(dll());
  standin.setLUID(luid);
  auto adapter = open(ids);
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().code(), Code::Driver) << adapter.error().text();
  EXPECT_EQ(standin.count("handles"), 0);
}

TEST_F(WintunWindowsTest, AnAdapterThatCannotBeOpenedIsNotReplaced) {
  Standin standin(dll());
  standin.failOpen(ERROR_ACCESS_DENIED);
  auto adapter = open();
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().code(), Code::Driver);
  EXPECT_TRUE(carriesWindowsError(adapter.error(), ERROR_ACCESS_DENIED)) << adapter.error().text();
  EXPECT_EQ(standin.count("creates"), 0);
}

TEST_F(WintunWindowsTest, TheRingCarriesPacketsAndEndsWithTheDevice) {
  Standin standin(dll());
  auto adapter = open();
  ASSERT_TRUE(adapter) << adapter.error().text();
  auto device = (*adapter)->open();
  ASSERT_TRUE(device) << device.error().text();
  const PacketBytes packet = PacketBuilder("10.0.0.1", "10.0.0.2").size(300).build();

  auto early = (*device)->write(packet);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code(), Code::Driver);

  ASSERT_TRUE((*device)->start());
  EXPECT_EQ(standin.count("sessions"), 1);
  EXPECT_EQ(standin.count("capacity"), 0x400000);

  // The stand-in loops what is sent back to the receive side.
  ASSERT_EQ((*device)->write(packet), packet.size());
  PacketBytes buffer(kDeviceMTU);
  ASSERT_EQ((*device)->read(buffer), packet.size());
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));

  ASSERT_TRUE(standin.inject(PacketBytes(19, 0x45)));
  auto short_packet = (*device)->read(buffer);
  ASSERT_FALSE(short_packet);
  EXPECT_EQ(short_packet.error().code(), Code::Denied);
  EXPECT_EQ(standin.count("held"), 0);

  // A read waiting on the empty ring ends when the device closes.
  std::optional<Result<std::size_t>> waiting;
  {
    std::jthread reader([&] { waiting = (*device)->read(buffer); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE((*device)->close());
  }
  ASSERT_TRUE(waiting.has_value() && !waiting->has_value());
  EXPECT_TRUE(isClosedPipe(waiting->error())) << waiting->error().text();
  EXPECT_EQ(standin.count("sessions"), 0);

  ASSERT_TRUE((*adapter)->close());
  EXPECT_EQ(standin.count("handles"), 0);
}

}  // namespace
}  // namespace veraro
