#include "service/device/wintun_adapter.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/openssl_ptr.hpp"
#include "base/process.hpp"
#include "service/device/device_errors.hpp"
#include "service/device/queue_device.hpp"

namespace veraro {
namespace {

// The smallest IP packet: an IPv4 header without options.
constexpr std::size_t kSmallestPacket = 20;

bool isWindowsError(const Error& error, std::uint32_t value) {
  return error.sysDomain() == SysDomain::Windows && error.sysCode() == value;
}

Error driverError(std::string detail, Error cause) {
  return Error(Code::Driver, std::move(detail)).wrap(std::move(cause));
}

// The driver file's lowercase hexadecimal SHA-256, and the file still open.
struct HashedDriverFile {
  std::string sha256;
  DriverFileHold hold;
};

// The SHA-256 of the whole file, read without following a link at `path`;
// the file stays open, closed to writers, as long as the result lives.
Result<HashedDriverFile> driverFileDigest(const std::filesystem::path& path) {
  const OpenSSLPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error(Code::Trust, "SHA-256 of " + pathText(path))
                    .wrap(Error::fromOpenSSL("EVP_DigestInit_ex")));
  }
  bool hashed = true;
  auto read = readDriverFile(path, [&](std::span<const std::uint8_t> piece) {
    hashed = hashed && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) == 1;
  });
  if (!read) {
    return fail(std::move(read.error()));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!hashed || EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) {
    return fail(Error(Code::Trust, "SHA-256 of " + pathText(path))
                    .wrap(Error::fromOpenSSL("EVP_DigestUpdate")));
  }
  return HashedDriverFile{hexEncode(std::span(digest).first(size)), std::move(*read)};
}

}  // namespace

// The adapter handle and the DLL it came from, shared by the adapter and
// every ring on it. The adapter handle is closed and the DLL freed once the
// adapter is closed and the last ring started on it has ended, in that
// order, whatever order their owners close them in: no ring ever calls into
// a closed adapter or a freed DLL.
class WintunAdapter::Shared {
 public:
  Shared(std::shared_ptr<WintunLibrary> library, WintunAdapterHandle handle)
      : library_(std::move(library)), handle_(handle) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  [[nodiscard]] WintunLibrary& library() const { return *library_; }

  // A new ring session on the adapter; refused once the adapter is closed.
  Result<WintunSessionHandle> startSession() {
    std::scoped_lock lock(mu_);
    if (closing_) {
      return fail(Code::Driver, "the Wintun adapter is closed");
    }
    auto session = library_->startSession(handle_, kWintunRingCapacity);
    if (session) {
      ++sessions_;
    }
    return session;
  }

  // Ends a session that startSession gave; the last one after close()
  // closes the adapter and frees the DLL, and returns the result of freeing
  // it.
  Status endSession(WintunSessionHandle session) {
    std::scoped_lock lock(mu_);
    library_->endSession(session);
    --sessions_;
    return sessions_ == 0 && closing_ ? finishLocked() : Status{};
  }

  // Refuses new sessions; closes the adapter and frees the DLL now when no
  // session is left (the result of freeing it), else when the last ends.
  Status close() {
    std::scoped_lock lock(mu_);
    closing_ = true;
    return sessions_ == 0 ? finishLocked() : Status{};
  }

 private:
  Status finishLocked() {
    if (finished_) {
      return {};
    }
    finished_ = true;
    library_->closeAdapter(std::exchange(handle_, nullptr));
    return library_->unload();
  }

  const std::shared_ptr<WintunLibrary> library_;
  std::mutex mu_;  // everything below, and every start and end of a session
  WintunAdapterHandle handle_;
  int sessions_ = 0;
  bool closing_ = false;
  bool finished_ = false;
};

namespace {

// A ring session on the adapter, as the queue of one device. The device
// serialises every call and calls nothing after end(); the shared adapter
// stays open while the session runs.
class NativeWintunRing final : public PacketQueue {
 public:
  explicit NativeWintunRing(std::shared_ptr<WintunAdapter::Shared> adapter)
      : adapter_(std::move(adapter)), library_(adapter_->library()) {}

  Status start() override {
    auto session = adapter_->startSession();
    if (!session) {
      return fail(driverError("Wintun ring session", std::move(session.error())));
    }
    session_ = *session;
    return {};
  }

  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buffer) override {
    auto packet = library_.receivePacket(session_);
    if (!packet) {
      if (isWindowsError(packet.error(), kWinNoMoreItems)) {
        return kQueueEmpty;
      }
      return fail(driverError("Wintun receive", std::move(packet.error())));
    }
    const std::size_t size = packet->size();
    const bool fits = size >= kSmallestPacket && size <= buffer.size();
    if (fits) {
      std::ranges::copy(*packet, buffer.begin());
    }
    library_.releaseReceivePacket(session_, packet->data());
    if (!fits) {
      return fail(Code::Denied,
                  "the adapter handed over a packet of " + std::to_string(size) + " bytes");
    }
    return size;
  }

  Status send(std::span<const std::uint8_t> packet) override {
    auto room = library_.allocateSendPacket(session_, static_cast<std::uint32_t>(packet.size()));
    if (!room) {
      return fail(driverError("Wintun send", std::move(room.error())));
    }
    std::ranges::copy(packet, room->begin());
    library_.sendPacket(session_, room->data());
    return {};
  }

  Status end() override {
    if (session_ == nullptr) {
      return {};
    }
    return adapter_->endSession(std::exchange(session_, nullptr));
  }

 private:
  const std::shared_ptr<WintunAdapter::Shared> adapter_;
  WintunLibrary& library_;
  WintunSessionHandle session_ = nullptr;
};

// The loaded DLL and, once there is one, the adapter handle; closes both
// unless released.
class OpenedLibrary {
 public:
  explicit OpenedLibrary(std::shared_ptr<WintunLibrary> library) : library_(std::move(library)) {}
  OpenedLibrary(const OpenedLibrary&) = delete;
  OpenedLibrary& operator=(const OpenedLibrary&) = delete;
  ~OpenedLibrary() {
    if (!library_) {
      return;
    }
    if (adapter_ != nullptr) {
      library_->closeAdapter(adapter_);
    }
    (void)library_->unload();
  }

  WintunLibrary& operator*() const { return *library_; }
  WintunLibrary* operator->() const { return library_.get(); }
  void holdAdapter(WintunAdapterHandle adapter) { adapter_ = adapter; }
  std::shared_ptr<WintunLibrary> release() {
    adapter_ = nullptr;
    return std::exchange(library_, nullptr);
  }

 private:
  std::shared_ptr<WintunLibrary> library_;
  WintunAdapterHandle adapter_ = nullptr;
};

Status lookUpFunctions(WintunLibrary& library) {
  std::vector<Error> missing;
  for (const WintunFunction function : kWintunFunctions) {
    if (auto found = library.lookup(function); !found) {
      missing.push_back(std::move(found.error()));
    }
  }
  if (missing.empty()) {
    return {};
  }
  Error joined(Code::Driver, "wintun.dll lacks " + std::to_string(missing.size()) + " of " +
                                 std::to_string(kWintunFunctions.size()) + " functions");
  for (Error& error : missing) {
    joined = std::move(joined).wrap(std::move(error));
  }
  return fail(std::move(joined));
}

// No adapter of that name exists yet.
bool adapterMissing(const Error& error) {
  return isWindowsError(error, kWinFileNotFound) || isWindowsError(error, kWinPathNotFound) ||
         isWindowsError(error, kWinElementNotFound);
}

Result<WintunAdapterHandle> openOrCreateAdapter(WintunLibrary& library) {
  auto opened = library.openAdapter(kWintunAdapterName);
  if (opened) {
    return *opened;
  }
  if (!adapterMissing(opened.error())) {
    return fail(driverError("open the Wintun adapter", std::move(opened.error())));
  }
  auto created = library.createAdapter(kWintunAdapterName, kWintunTunnelType, wintunAdapterGUID);
  if (!created) {
    return fail(driverError("create the Wintun adapter", std::move(created.error())));
  }
  return *created;
}

Result<PacketDeviceInfo> identifyAdapter(WintunLibrary& library, WintunAdapterHandle adapter,
                                         const InterfaceIds& ids) {
  PacketDeviceInfo info;
  info.mtu = static_cast<std::int64_t>(kDeviceMTU);
  info.backend = "wintun";
  info.interface_luid = library.adapterLUID(adapter);
  auto index = ids.luidToIndex(info.interface_luid);
  if (!index) {
    return fail(driverError("interface index of the Wintun adapter", std::move(index.error())));
  }
  info.interface_index = *index;
  auto guid = ids.luidToGuid(info.interface_luid);
  if (!guid) {
    return fail(driverError("GUID of the Wintun adapter", std::move(guid.error())));
  }
  if (*guid != wintunAdapterGUID) {
    return fail(Code::Driver, "the Wintun adapter of that name is not the service's own");
  }
  if (info.interface_index == 0 || info.interface_luid == 0) {
    return fail(Code::Driver, "the Wintun adapter has no interface index or LUID");
  }
  return info;
}

}  // namespace

std::string_view wintunFunctionName(WintunFunction function) {
  switch (function) {
    case WintunFunction::OpenAdapter:
      return "WintunOpenAdapter";
    case WintunFunction::CreateAdapter:
      return "WintunCreateAdapter";
    case WintunFunction::GetAdapterLUID:
      return "WintunGetAdapterLUID";
    case WintunFunction::CloseAdapter:
      return "WintunCloseAdapter";
    case WintunFunction::StartSession:
      return "WintunStartSession";
    case WintunFunction::EndSession:
      return "WintunEndSession";
    case WintunFunction::ReceivePacket:
      return "WintunReceivePacket";
    case WintunFunction::ReleaseReceivePacket:
      return "WintunReleaseReceivePacket";
    case WintunFunction::AllocateSendPacket:
      return "WintunAllocateSendPacket";
    case WintunFunction::SendPacket:
      return "WintunSendPacket";
  }
  return "";
}

WintunAdapter::WintunAdapter(std::shared_ptr<WintunLibrary> library, WintunAdapterHandle handle,
                             PacketDeviceInfo info, std::shared_ptr<const Clock> clock)
    : shared_(std::make_shared<Shared>(std::move(library), handle)),
      info_(std::move(info)),
      clock_(std::move(clock)) {}

WintunAdapter::~WintunAdapter() {
  (void)close();
}

Result<std::unique_ptr<ServicePacketDevice>> WintunAdapter::open() {
  std::scoped_lock lock(mu_);
  if (closed_) {
    return fail(Code::Driver, "the Wintun adapter is closed");
  }
  return std::unique_ptr<ServicePacketDevice>(std::make_unique<QueueDevice>(
      info_, std::make_unique<NativeWintunRing>(shared_), StartRule::Once, clock_));
}

Status WintunAdapter::close() {
  std::scoped_lock lock(mu_);
  if (std::exchange(closed_, true)) {
    return {};
  }
  return shared_->close();
}

Result<std::unique_ptr<WintunAdapter>> openWintunAdapter(WintunSetup setup,
                                                         std::shared_ptr<const Clock> clock) {
  if (!setup.library || !setup.interface_ids || !setup.check_directory) {
    return fail(Code::Config, "the Wintun backend is missing a system part");
  }
  if (auto trusted = setup.check_directory(setup.directory); !trusted) {
    return fail(std::move(trusted.error()));
  }

  const std::filesystem::path dll = setup.directory / "wintun.dll";
  auto digest = driverFileDigest(dll);
  if (!digest) {
    return fail(std::move(digest.error()));
  }
  if (digest->sha256 != setup.expected_sha256) {
    return fail(Code::Trust, pathText(dll) + " has the SHA-256 " + digest->sha256 + ", not " +
                                 setup.expected_sha256);
  }

  // The file that was hashed stays open, closed to writers, until the
  // library is loaded from its path.
  std::shared_ptr<WintunLibrary> shared = std::move(setup.library);
  Status loaded;
  {
    const DriverFileHold hashed = std::move(digest->hold);
    loaded = shared->load(dll);
  }
  if (!loaded) {
    return fail(driverError("load " + pathText(dll), std::move(loaded.error())));
  }
  OpenedLibrary library(std::move(shared));
  if (auto found = lookUpFunctions(*library); !found) {
    return fail(std::move(found.error()));
  }
  auto adapter = openOrCreateAdapter(*library);
  if (!adapter) {
    return fail(std::move(adapter.error()));
  }
  library.holdAdapter(*adapter);
  auto info = identifyAdapter(*library, *adapter, *setup.interface_ids);
  if (!info) {
    return fail(std::move(info.error()));
  }
  return std::make_unique<WintunAdapter>(library.release(), *adapter, std::move(*info),
                                         std::move(clock));
}

Result<std::unique_ptr<WintunAdapter>> openWintunAdapter(std::shared_ptr<const Clock> clock) {
  auto executable = currentExecutablePath();
  if (!executable) {
    return fail(Error(Code::Denied, "the service executable's directory")
                    .wrap(std::move(executable.error())));
  }
  WintunSetup setup;
  setup.directory = executable->parent_path();
  setup.library = systemWintunLibrary();
  setup.interface_ids = systemInterfaceIds();
  return openWintunAdapter(std::move(setup), std::move(clock));
}

}  // namespace veraro
