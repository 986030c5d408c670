// Wintun exists on Windows only: here the DLL never loads and the interface
// conversions fail, so the adapter's rules are tested with fakes. The file
// read is real, so that its refusals are tested on real links and
// directories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.hpp"
#include "base/linux/unique_fd.hpp"
#include "service/device/wintun_library.hpp"

namespace veraro {
namespace {

Error windowsOnly(std::string_view what) {
  return Error::plain(std::string(what) + ": Wintun exists on Windows only");
}

class AbsentWintunLibrary final : public WintunLibrary {
 public:
  Status load(const std::filesystem::path& dll) override {
    return fail(windowsOnly("load " + pathText(dll)));
  }
  Status lookup(WintunFunction function) override {
    return fail(windowsOnly(wintunFunctionName(function)));
  }
  Status unload() override { return {}; }
  Result<WintunAdapterHandle> openAdapter(std::string_view /*name*/) override {
    return fail(windowsOnly("WintunOpenAdapter"));
  }
  Result<WintunAdapterHandle> createAdapter(std::string_view /*name*/,
                                            std::string_view /*tunnel_type*/,
                                            const Guid& /*requested*/) override {
    return fail(windowsOnly("WintunCreateAdapter"));
  }
  std::uint64_t adapterLUID(WintunAdapterHandle /*adapter*/) override { return 0; }
  void closeAdapter(WintunAdapterHandle /*adapter*/) override {}
  Result<WintunSessionHandle> startSession(WintunAdapterHandle /*adapter*/,
                                           std::uint32_t /*capacity*/) override {
    return fail(windowsOnly("WintunStartSession"));
  }
  void endSession(WintunSessionHandle /*session*/) override {}
  Result<std::span<const std::uint8_t>> receivePacket(WintunSessionHandle /*session*/) override {
    return fail(windowsOnly("WintunReceivePacket"));
  }
  void releaseReceivePacket(WintunSessionHandle /*session*/,
                            const std::uint8_t* /*packet*/) override {}
  Result<std::span<std::uint8_t>> allocateSendPacket(WintunSessionHandle /*session*/,
                                                     std::uint32_t /*size*/) override {
    return fail(windowsOnly("WintunAllocateSendPacket"));
  }
  void sendPacket(WintunSessionHandle /*session*/, const std::uint8_t* /*packet*/) override {}
};

class AbsentInterfaceIds final : public InterfaceIds {
 public:
  [[nodiscard]] Result<std::uint32_t> luidToIndex(std::uint64_t /*luid*/) const override {
    return fail(windowsOnly("ConvertInterfaceLuidToIndex"));
  }
  [[nodiscard]] Result<Guid> luidToGuid(std::uint64_t /*luid*/) const override {
    return fail(windowsOnly("ConvertInterfaceLuidToGuid"));
  }
};

}  // namespace

std::unique_ptr<WintunLibrary> systemWintunLibrary() {
  return std::make_unique<AbsentWintunLibrary>();
}

std::shared_ptr<const InterfaceIds> systemInterfaceIds() {
  return std::make_shared<AbsentInterfaceIds>();
}

Result<DriverFileHold> readDriverFile(
    const std::filesystem::path& path,
    const std::function<void(std::span<const std::uint8_t>)>& consume) {
  const std::string name = pathText(path);
  // O_NONBLOCK: a FIFO opens without waiting for a writer and is then
  // refused like any other file that is not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return fail(Code::Driver, name + " is a symbolic link");
    }
    return fail(Error(Code::Driver, "open " + name).wrap(Error::fromErrno("open", errno)));
  }
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return fail(Error(Code::Driver, "open " + name).wrap(Error::fromErrno("fstat", errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(Code::Driver, name + " is not a regular file");
  }
  std::array<std::uint8_t, 64 * 1024> piece{};
  for (;;) {
    const ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail(Error(Code::Trust, "read " + name).wrap(Error::fromErrno("read", errno)));
    }
    if (got == 0) {
      return DriverFileHold([held = std::make_shared<UniqueFd>(std::move(file))] {});
    }
    consume(std::span(piece).first(static_cast<std::size_t>(got)));
  }
}

}  // namespace veraro
