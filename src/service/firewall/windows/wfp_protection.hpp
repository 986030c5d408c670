#pragma once

// The protection filters on Windows: WFP filters in a persistent sublayer of
// the service's own, written through a non-dynamic engine session so that
// they outlive the process, in one transaction per request so that another
// program sees either the old set or the new one.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "service/firewall/network_protection.hpp"
#include "service/firewall/protection_filters.hpp"
#include "service/firewall/windows/wfp_api.hpp"

namespace veraro {

// The statuses the requests accept.
inline constexpr DWORD kWfpFilterNotFound = 0x80320003;    // FWP_E_FILTER_NOT_FOUND
inline constexpr DWORD kWfpSublayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
inline constexpr DWORD kWfpAlreadyExists = 0x80320009;     // FWP_E_ALREADY_EXISTS

inline constexpr UINT32 kWfpFilterFlagPersistent = 1;    // FWPM_FILTER_FLAG_PERSISTENT
inline constexpr UINT32 kWfpFilterFlagBootTime = 2;      // FWPM_FILTER_FLAG_BOOTTIME
inline constexpr UINT16 kWfpSublayerFlagPersistent = 1;  // FWPM_SUBLAYER_FLAG_PERSISTENT

GUID toWindowsGUID(const Guid& guid);

// One filter record as the system's FWPM_FILTER0, with every value its
// conditions point to held here, unmoved, for as long as the object lives.
class WfpFilter {
 public:
  explicit WfpFilter(const ProtectionFilter& record);
  WfpFilter(const WfpFilter&) = delete;
  WfpFilter& operator=(const WfpFilter&) = delete;

  [[nodiscard]] const FWPM_FILTER0* get() const { return &filter_; }

 private:
  std::wstring name_;
  std::vector<FWPM_FILTER_CONDITION0> conditions_;
  std::vector<UINT64> luids_;
  std::vector<FWP_BYTE_ARRAY16> addresses_;
  std::vector<FWP_V6_ADDR_AND_MASK> prefixes_;
  std::vector<std::uint8_t> app_id_;
  FWP_BYTE_BLOB app_id_blob_{};
  FWPM_FILTER0 filter_{};
};

enum class WfpRequest : std::uint8_t {
  // Write the filter set for the plan in the given form.
  Protect,
  // Remove every filter and the sublayer.
  Release,
};

// Replaces the service's WFP objects in one transaction: the filter set of
// `plan` in `form` for the application id of `executable` (Protect), or
// nothing at all (Release). A failure leaves the previous set in force.
Status setNetworkProtection(WfpApi& wfp, const IPPlan& plan, ProtectionForm form,
                            WfpRequest request, const std::filesystem::path& executable);

class WfpProtection final : public NetworkProtection {
 public:
  WfpProtection(WfpApi& wfp, std::filesystem::path executable)
      : wfp_(wfp), executable_(std::move(executable)) {}

  Status protect(const IPPlan& plan, ProtectionForm form) override {
    return setNetworkProtection(wfp_, plan, form, WfpRequest::Protect, executable_);
  }
  Status release(const IPPlan& plan) override {
    return setNetworkProtection(wfp_, plan, ProtectionForm::Blocked, WfpRequest::Release,
                                executable_);
  }

 private:
  WfpApi& wfp_;
  std::filesystem::path executable_;
};

}  // namespace veraro
