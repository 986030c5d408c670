// The self driver's device object: a synchronous handle and buffered
// DeviceIoControl requests.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>
#include <memory>

#include "service/device/driver_device.hpp"

namespace veraro {
namespace {

// The driver's device object in the Win32 device namespace; the error messages below repeat the
// same text.
constexpr const wchar_t* kDriverDevicePath = L"\\\\.\\VerAroNet";

// Sizes above the DWORD range are clamped to its maximum rather than wrapped, e.g. 2^32 would
// otherwise become 0.
DWORD byteCount(std::size_t size) {
  return size > std::numeric_limits<DWORD>::max() ? std::numeric_limits<DWORD>::max()
                                                  : static_cast<DWORD>(size);
}

// Owns the handle; close() marks it invalid before CloseHandle, so a second close() or the
// destructor returns success instead of closing twice, even when the first CloseHandle failed.
class NativePacketControl final : public DriverControl {
 public:
  explicit NativePacketControl(HANDLE handle) : handle_(handle) {}
  ~NativePacketControl() override { (void)close(); }

  Status close() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      return {};
    }
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) {
      return fail(Error::fromWindows("CloseHandle \\\\.\\VerAroNet", ::GetLastError()));
    }
    return {};
  }

  Result<std::size_t> control(DriverRequest request, std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) override {
    // After close(), requests fail with ERROR_INVALID_HANDLE without reaching the system.
    if (handle_ == INVALID_HANDLE_VALUE) {
      return fail(Error::fromWindows("DeviceIoControl", ERROR_INVALID_HANDLE));
    }
    DWORD returned = 0;
    // A buffered request copies the input; the driver never writes to it.
    void* in = input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data());
    void* out = output.empty() ? nullptr : output.data();
    // No OVERLAPPED is passed, matching the handle opened without FILE_FLAG_OVERLAPPED, so the
    // call blocks until the driver completes it.
    if (!::DeviceIoControl(handle_, static_cast<DWORD>(request), in, byteCount(input.size()), out,
                           byteCount(output.size()), &returned, nullptr)) {
      return fail(Error::fromWindows("DeviceIoControl", ::GetLastError()));
    }
    return static_cast<std::size_t>(returned);
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<DriverControl>> openDriverControl() {
  // Share mode 0 asks for exclusive access: no other handle to the device may be open while this
  // one is.
  const HANDLE handle = ::CreateFileW(kDriverDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(Error::fromWindows("CreateFileW \\\\.\\VerAroNet", ::GetLastError()));
  }
  return std::unique_ptr<DriverControl>(std::make_unique<NativePacketControl>(handle));
}

}  // namespace veraro
