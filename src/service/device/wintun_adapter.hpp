#pragma once

// The "wintun" backend: the Wintun DLL shipped beside the service executable,
// checked against the digest the service was built for before it is loaded,
// and the service's own adapter opened (or created) through it at service
// start-up. Each connection attempt gets a device on a new ring session of
// that adapter; the adapter lives until the service stops.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/build_params.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "service/device/packet_device.hpp"
#include "service/device/wintun_library.hpp"
#include "trust/directory_trust.hpp"

namespace veraro {

// The ring each session starts with: 4 MiB.
inline constexpr std::uint32_t kWintunRingCapacity = 0x400000;

// Decides whether a directory may hold code the service loads.
using DirectoryTrustCheck = std::function<Status(const std::filesystem::path&)>;

// Everything openWintunAdapter works with. The service's start-up takes the
// defaults of openWintunAdapter(clock); tests name their own.
struct WintunSetup {
  // The directory of the service executable, which holds wintun.dll.
  std::filesystem::path directory;
  // The lowercase hexadecimal SHA-256 of the one wintun.dll this build loads.
  std::string expected_sha256 = build::kWintunSHA256;
  DirectoryTrustCheck check_directory = validateServiceDirectory;
  std::unique_ptr<WintunLibrary> library;
  std::shared_ptr<const InterfaceIds> interface_ids;
};

class WintunAdapter {
 public:
  WintunAdapter(std::shared_ptr<WintunLibrary> library, WintunAdapterHandle handle,
                PacketDeviceInfo info, std::shared_ptr<const Clock> clock);
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;
  // Closes the adapter when its owner has not.
  ~WintunAdapter();

  // MTU 1500, backend "wintun", the adapter's LUID and interface index.
  [[nodiscard]] const PacketDeviceInfo& info() const { return info_; }

  // The device for one connection attempt: a new ring on the adapter, started
  // once by the device's start(). After close() → verified_driver_required.
  Result<std::unique_ptr<ServicePacketDevice>> open();

  // Refuses new devices and new rings, then closes the adapter handle and
  // frees the DLL, and returns the result of freeing it; later calls do
  // nothing. A device whose ring still runs keeps both until it is closed:
  // its close does the rest (and returns that result).
  Status close();

  // The adapter handle and the DLL, shared with the rings (in the .cpp).
  class Shared;

 private:
  const std::shared_ptr<Shared> shared_;
  const PacketDeviceInfo info_;
  const std::shared_ptr<const Clock> clock_;

  std::mutex mu_;  // closed_
  bool closed_ = false;
};

// Service start-up, in this order, each step refusing what the next would
// trust:
// 1. check_directory(directory); its error is returned as it is.
// 2. directory/wintun.dll must be a regular file, not a link, else
//    verified_driver_required; an open failure is verified_driver_required,
//    a read failure or a digest other than expected_sha256 update_trust_failed
//    (and the DLL is never loaded).
// 3. The DLL is loaded by full path; failure → verified_driver_required.
// 4. All ten functions are looked up, each one even after a failure; the
//    failures come back together under verified_driver_required.
// 5. The adapter "ZEL VPN Wintun" is opened; when none exists (the errors
//    2, 3 or 1168) it is created with the tunnel type "ZEL VPN" and
//    wintunAdapterGUID. Any other failure → verified_driver_required.
// 6. The LUID comes from the adapter, the interface index from the LUID; the
//    LUID's GUID must be wintunAdapterGUID and index and LUID non-zero, else
//    verified_driver_required.
// From step 3 on, a failure closes what is open: the adapter, then the DLL.
// System causes are joined to the errors.
Result<std::unique_ptr<WintunAdapter>> openWintunAdapter(WintunSetup setup,
                                                         std::shared_ptr<const Clock> clock);

// The service's own: the running executable's directory, the system's trust
// check, DLL and IP Helper, and the digest of the build.
Result<std::unique_ptr<WintunAdapter>> openWintunAdapter(std::shared_ptr<const Clock> clock);

}  // namespace veraro
