/*
 * Turns a protection request into WFP calls. setNetworkProtection checks the plan, opens a
 * non-dynamic engine session and begins a transaction. rewrite then deletes every owned filter key
 * and either deletes the sublayer or adds it, followed by one filter per record that
 * emitNetworkProtection yields for the executable's application id. Each record becomes a
 * WfpFilter, which owns every value its FWPM_FILTER0 conditions point to, so those pointers stay
 * valid through filterAdd0. The transaction is committed only when every step succeeds and is
 * aborted otherwise; once the engine is open, the application id blob and the engine handle are
 * released on every path.
 */
#include "service/firewall/windows/wfp_protection.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

namespace veraro {

// The layouts the code fills, as Microsoft publishes them for x64.
static_assert(sizeof(void*) == 8);
// Each check stops the build on a header whose sizes or offsets differ from the ones the filters
// are filled against.
static_assert(sizeof(FWP_BYTE_BLOB) == 16 && offsetof(FWP_BYTE_BLOB, data) == 8);
static_assert(sizeof(FWP_VALUE0) == 16 && offsetof(FWP_VALUE0, uint8) == 8);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16 && offsetof(FWP_CONDITION_VALUE0, type) == 0 &&
              offsetof(FWP_CONDITION_VALUE0, uint64) == 8);
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17 && offsetof(FWP_V6_ADDR_AND_MASK, addr) == 0 &&
              offsetof(FWP_V6_ADDR_AND_MASK, prefixLength) == 16);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40 &&
              offsetof(FWPM_FILTER_CONDITION0, fieldKey) == 0 &&
              offsetof(FWPM_FILTER_CONDITION0, matchType) == 16 &&
              offsetof(FWPM_FILTER_CONDITION0, conditionValue) == 24);
static_assert(sizeof(FWPM_ACTION0) == 20);
static_assert(
    sizeof(FWPM_FILTER0) == 200 && offsetof(FWPM_FILTER0, filterKey) == 0 &&
    offsetof(FWPM_FILTER0, displayData) == 16 && offsetof(FWPM_FILTER0, flags) == 32 &&
    offsetof(FWPM_FILTER0, providerKey) == 40 && offsetof(FWPM_FILTER0, providerData) == 48 &&
    offsetof(FWPM_FILTER0, layerKey) == 64 && offsetof(FWPM_FILTER0, subLayerKey) == 80 &&
    offsetof(FWPM_FILTER0, weight) == 96 && offsetof(FWPM_FILTER0, numFilterConditions) == 112 &&
    offsetof(FWPM_FILTER0, filterCondition) == 120 && offsetof(FWPM_FILTER0, action) == 128 &&
    offsetof(FWPM_FILTER0, providerContextKey) == 152 && offsetof(FWPM_FILTER0, reserved) == 168 &&
    offsetof(FWPM_FILTER0, filterId) == 176 && offsetof(FWPM_FILTER0, effectiveWeight) == 184);
static_assert(sizeof(FWPM_SUBLAYER0) == 72 && offsetof(FWPM_SUBLAYER0, subLayerKey) == 0 &&
              offsetof(FWPM_SUBLAYER0, displayData) == 16 &&
              offsetof(FWPM_SUBLAYER0, flags) == 32 &&
              offsetof(FWPM_SUBLAYER0, providerKey) == 40 &&
              offsetof(FWPM_SUBLAYER0, providerData) == 48 &&
              offsetof(FWPM_SUBLAYER0, weight) == 64);
// The numbers the filters are written with.
static_assert(FWP_ACTION_BLOCK == 0x1001 && FWP_ACTION_PERMIT == 0x1002);
static_assert(FWP_MATCH_EQUAL == 0 && FWP_MATCH_FLAGS_ALL_SET == 6);
static_assert(FWP_UINT8 == 1 && FWP_UINT16 == 2 && FWP_UINT32 == 3 && FWP_UINT64 == 4 &&
              FWP_BYTE_ARRAY16_TYPE == 11 && FWP_BYTE_BLOB_TYPE == 12 && FWP_V6_ADDR_MASK == 0x101);
static_assert(RPC_C_AUTHN_WINNT == 10);
// FlagsValue flags are copied into conditions as they are, so the shared loopback flag must equal
// the WFP one.
static_assert(FWP_CONDITION_FLAG_IS_LOOPBACK == kConditionFlagIsLoopback);

namespace {

// "%#x" gives a 0x prefix to any nonzero status, e.g. 0x80320009; zero prints as "0". Sixteen
// chars hold the ten that any 32-bit value needs, plus the terminator.
std::string hexStatus(DWORD status) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", static_cast<unsigned>(status));
  return text;
}

// A failed call of the named fwpuclnt.dll function.
Error wfpError(std::string_view function, DWORD status) {
  // Gives text such as "FwpmFilterAdd0: WFP status 0x80320009".
  return Error::plain(std::string(function) + ": WFP status " + hexStatus(status));
}

// A failed step whose statuses are told apart.
Error stepError(std::string_view step, DWORD status) {
  // Used at the steps that accept some statuses, so the text names the step rather than the
  // function.
  return Error::plain(std::string(step) + ": " + hexStatus(status));
}

// Widens each char to one wchar_t; every displayData.name pointer into the result must be gone
// before the string is destroyed.
std::wstring displayName() {
  return {kProtectionDisplayName.begin(), kProtectionDisplayName.end()};
}

// Steps 4 to 8 of a request, inside the transaction: every owned filter
// removed, then the sublayer removed (Release) or ensured and the filter set
// added (Protect). `app_id` receives the blob the caller frees.
Status rewrite(WfpApi& wfp, HANDLE engine, const IPPlan& plan, ProtectionForm form,
               WfpRequest request, const std::filesystem::path& executable,
               FWP_BYTE_BLOB*& app_id) {
  // Keys 1 to kProtectionKeyCount are deleted whether or not they exist, so a smaller new set
  // leaves no filter of an older, larger one; not-found counts as done, and any other status ends
  // the request.
  for (unsigned n = 1; n <= kProtectionKeyCount; ++n) {
    const GUID key = toWindowsGUID(protectionFilterKey(n));
    const DWORD status = wfp.filterDeleteByKey0(engine, &key);
    if (status != ERROR_SUCCESS && status != kWfpFilterNotFound) {
      return fail(stepError("remove owned filter", status));
    }
  }
  const GUID sublayer_key = toWindowsGUID(kProtectionSublayer);
  // Release stops here, removing the sublayer only after its filters; a missing sublayer counts as
  // done.
  if (request == WfpRequest::Release) {
    const DWORD status = wfp.subLayerDeleteByKey0(engine, &sublayer_key);
    if (status != ERROR_SUCCESS && status != kWfpSublayerNotFound) {
      return fail(stepError("remove owned sublayer", status));
    }
    return {};
  }
  // Kept as a local because sublayer.displayData.name points into it until subLayerAdd0 returns.
  std::wstring name = displayName();
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = sublayer_key;
  sublayer.displayData.name = name.data();
  sublayer.flags = kWfpSublayerFlagPersistent;
  sublayer.weight = kProtectionSublayerWeight;
  // An existing sublayer is accepted so that Protect can be repeated. Its stored flags and weight
  // are then left as they were.
  if (const DWORD status = wfp.subLayerAdd0(engine, &sublayer, nullptr);
      status != ERROR_SUCCESS && status != kWfpAlreadyExists) {
    return fail(stepError("add protection sublayer", status));
  }
  // The blob goes into the caller's pointer even if a later step fails, so setNetworkProtection
  // frees it after the transaction ends.
  if (const DWORD status = wfp.getAppIdFromFileName0(executable.c_str(), &app_id);
      status != ERROR_SUCCESS) {
    return fail(wfpError("FwpmGetAppIdFromFileName0", status));
  }
  // A null blob or null data gives an empty span rather than a span over a null pointer.
  const std::span<const std::uint8_t> app_id_bytes =
      app_id != nullptr && app_id->data != nullptr
          ? std::span<const std::uint8_t>(app_id->data, app_id->size)
          : std::span<const std::uint8_t>();
  // Each WfpFilter lives only for its own filterAdd0 call. No filter id is asked for, since
  // removal goes by key. The first failure returns and leaves the transaction to be aborted.
  for (const ProtectionFilter& record : emitNetworkProtection(plan, form, app_id_bytes)) {
    const WfpFilter filter(record);
    if (const DWORD status = wfp.filterAdd0(engine, filter.get(), nullptr, nullptr);
        status != ERROR_SUCCESS) {
      return fail(wfpError("FwpmFilterAdd0", status));
    }
  }
  return {};
}

}  // namespace

// Copies field by field, so Guid's layout need not match GUID's.
GUID toWindowsGUID(const Guid& guid) {
  GUID out{};
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  for (std::size_t i = 0; i < 8; ++i) {
    out.Data4[i] = guid.data4[i];
  }
  return out;
}

WfpFilter::WfpFilter(const ProtectionFilter& record) : name_(displayName()) {
  const std::size_t count = record.conditions.size();
  // Reserved once, so that nothing a condition points to moves.
  conditions_.reserve(count);
  luids_.reserve(count);
  addresses_.reserve(count);
  prefixes_.reserve(count);

  // key_index selects one of the owned keys that rewrite deletes, so the next request removes
  // every filter added here.
  filter_.filterKey = toWindowsGUID(protectionFilterKey(record.key_index));
  filter_.displayData.name = name_.data();
  // Any lifetime other than Persistent gets the boot-time flag.
  filter_.flags = record.lifetime == FilterLifetime::Persistent ? kWfpFilterFlagPersistent
                                                                : kWfpFilterFlagBootTime;
  filter_.layerKey = toWindowsGUID(protectionLayerKey(record.layer));
  filter_.subLayerKey = toWindowsGUID(kProtectionSublayer);
  filter_.weight.type = FWP_UINT8;
  filter_.weight.uint8 = record.weight;
  filter_.action.type =
      record.action == ProtectionAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;

  for (const ProtectionCondition& condition : record.conditions) {
    FWPM_FILTER_CONDITION0 out{};
    out.fieldKey = toWindowsGUID(protectionFieldKey(condition.field));
    out.matchType =
        condition.match == ProtectionMatch::Equal ? FWP_MATCH_EQUAL : FWP_MATCH_FLAGS_ALL_SET;
    FWP_CONDITION_VALUE0& value = out.conditionValue;
    // Scalars up to 32 bits sit in the condition itself. A LUID, an IPv6 address, a prefix or a
    // blob goes into a member container, and the condition points there.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, FlagsValue>) {
            value.type = FWP_UINT32;
            value.uint32 = v.flags;
          } else if constexpr (std::is_same_v<T, LuidValue>) {
            value.type = FWP_UINT64;
            // At most one element per condition is added, within the reserved count, so the vector
            // never reallocates and earlier pointers stay valid.
            value.uint64 = &luids_.emplace_back(v.luid);
          } else if constexpr (std::is_same_v<T, IPv4Value>) {
            value.type = FWP_UINT32;
            value.uint32 = v.address;
          } else if constexpr (std::is_same_v<T, IPv6Value>) {
            FWP_BYTE_ARRAY16& bytes = addresses_.emplace_back();
            std::copy(v.address.begin(), v.address.end(), bytes.byteArray16);
            value.type = FWP_BYTE_ARRAY16_TYPE;
            value.byteArray16 = &bytes;
          } else if constexpr (std::is_same_v<T, IPv6PrefixValue>) {
            FWP_V6_ADDR_AND_MASK& prefix = prefixes_.emplace_back();
            std::copy(v.address.begin(), v.address.end(), prefix.addr);
            prefix.prefixLength = v.length;
            value.type = FWP_V6_ADDR_MASK;
            value.v6AddrMask = &prefix;
          } else if constexpr (std::is_same_v<T, ProtocolValue>) {
            value.type = FWP_UINT8;
            value.uint8 = v.protocol;
          } else if constexpr (std::is_same_v<T, PortValue>) {
            value.type = FWP_UINT16;
            value.uint16 = v.port;
          } else {
            // The remaining alternative, the application id, is copied into the object, so the
            // filter does not depend on the record's buffer.
            app_id_ = v.blob;
            app_id_blob_.size = static_cast<UINT32>(app_id_.size());
            app_id_blob_.data = app_id_.data();
            value.type = FWP_BYTE_BLOB_TYPE;
            value.byteBlob = &app_id_blob_;
          }
        },
        condition.value);
    conditions_.push_back(out);
  }
  // With no conditions the count stays 0 and the pointer null, instead of pointing into an empty
  // vector.
  if (!conditions_.empty()) {
    filter_.numFilterConditions = static_cast<UINT32>(conditions_.size());
    filter_.filterCondition = conditions_.data();
  }
}

// The plan is checked before the engine is opened, so a bad plan touches no WFP state.
Status setNetworkProtection(WfpApi& wfp, const IPPlan& plan, ProtectionForm form,
                            WfpRequest request, const std::filesystem::path& executable) {
  if (auto checked = checkProtectionPlan(plan); !checked) {
    return checked;
  }
  // Not dynamic (no session record), so that the objects outlive the
  // session.
  HANDLE engine = nullptr;
  // Opens the local engine (null server name) with Windows authentication and the default session.
  if (const DWORD status = wfp.engineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine);
      status != ERROR_SUCCESS) {
    return fail(wfpError("FwpmEngineOpen0", status));
  }
  Status result;
  // Becomes true only after a successful commit, so every other path ends in an abort.
  bool committed = false;
  FWP_BYTE_BLOB* app_id = nullptr;
  if (const DWORD status = wfp.transactionBegin0(engine, 0); status != ERROR_SUCCESS) {
    result = fail(wfpError("FwpmTransactionBegin0", status));
  } else {
    // rewrite may set app_id even when it fails.
    result = rewrite(wfp, engine, plan, form, request, executable, app_id);
    if (result) {
      if (const DWORD commit = wfp.transactionCommit0(engine); commit != ERROR_SUCCESS) {
        result = fail(wfpError("FwpmTransactionCommit0", commit));
      } else {
        committed = true;
      }
    }
    // Nothing of a failed request stays.
    if (!committed) {
      (void)wfp.transactionAbort0(engine);
    }
  }
  // freeMemory0 takes the pointer's address so the library can free the blob it allocated.
  if (app_id != nullptr) {
    wfp.freeMemory0(reinterpret_cast<void**>(&app_id));
  }
  (void)wfp.engineClose0(engine);
  // A commit failure is reported here, although its abort and the cleanup have already run.
  return result;
}

}  // namespace veraro
