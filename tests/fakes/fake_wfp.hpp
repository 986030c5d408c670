/*
 * Imitates the Windows filtering engine for firewall protection tests. Every WfpApi entry point
 * except freeMemory0 goes through call(), which counts calls per function name, returns a scripted
 * failure instead of running the effect when the count matches, and appends the log line. Changes
 * go to the state returned by state(): transactionBegin0 copies the committed state into working_,
 * commit moves it back and abort drops it. filterAdd0 decodes the FWPM_FILTER0 back into a
 * ProtectionFilter, so the log shows the same text describeFilter gives for the service's own
 * records. The app-id blob is handed out and counted until freeMemory0 returns it.
 */
#pragma once

// Windows only: includes the system's WFP headers.

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/firewall/protection_filters.hpp"
#include "service/firewall/windows/wfp_protection.hpp"

namespace veraro::testing {

// The filtering engine held in memory: the service's sublayer and the filter
// keys 1..64 that exist, changed inside a transaction and kept only when it
// commits. Every call is logged as a line, with " -> 0x..." when it returns
// a status other than success:
//
//   FwpmEngineOpen0 server=null authn=10 identity=null session=null
//   FwpmTransactionBegin0 flags=0
//   FwpmFilterDeleteByKey0 n=1 -> 0x80320003
//   FwpmSubLayerAdd0 c4c6d577-... name="..." flags=1 weight=0x7000 provider=null sd=null
//   FwpmGetAppIdFromFileName0 C:\...\vpn-service.exe
//   FwpmFilterAdd0 1 FWPM_LAYER_ALE_AUTH_CONNECT_V4 permit 15 persistent flags&=flags:0x1
//   FwpmTransactionCommit0
//   FwpmFreeMemory0 app-id
//   FwpmEngineClose0
//
// A filter is read back from the FWPM_FILTER0 passed and written in the form
// of describeFilter(); whatever else in it differs from the service's
// filters (name, sublayer, provider, weight type, a condition count without
// conditions, ...) is appended as " !what".
class FakeWfp final : public WfpApi {
 public:
  // The application id the engine gives for every file.
  static inline const std::vector<std::uint8_t> kAppId = {0x5c, 0x00, 0x64, 0x00};

  // The `nth` call (from 1) of `function` ("FwpmFilterAdd0") returns `status`
  // and changes nothing.
  void failCall(std::string function, DWORD status, int nth = 1) {
    // Each function keeps one scripted failure; a later failCall for the same name replaces it.
    // The failure stays set, but it fires only when the call count equals `nth`.
    failures_[std::move(function)] = {nth, status};
  }

  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  // Resets the per-function counts too, so a scripted `nth` counts again from the next call.
  // Failures and engine state are kept.
  void clearCalls() {
    calls_.clear();
    counts_.clear();
  }
  // The committed state: whether the sublayer exists, and the filter keys.
  [[nodiscard]] bool sublayerExists() const { return committed_.sublayer; }
  [[nodiscard]] const std::set<unsigned>& filters() const { return committed_.filters; }
  // Blobs handed out and not freed yet.
  [[nodiscard]] int outstandingBlobs() const { return outstanding_; }

  // Always hands out kEngine. Every later call compares its handle with it and logs " !engine" on
  // a mismatch.
  DWORD engineOpen0(const wchar_t* server_name, UINT32 authn_service,
                    SEC_WINNT_AUTH_IDENTITY_W* auth_identity, const FWPM_SESSION0* session,
                    HANDLE* engine) override {
    std::string line = "FwpmEngineOpen0 server=" + nullOr(server_name) +
                       " authn=" + std::to_string(authn_service) +
                       " identity=" + nullOr(auth_identity) + " session=" + nullOr(session);
    return call("FwpmEngineOpen0", std::move(line), [&] {
      *engine = kEngine;
      return DWORD{ERROR_SUCCESS};
    });
  }
  DWORD engineClose0(HANDLE engine) override {
    return call("FwpmEngineClose0", "FwpmEngineClose0" + engineCheck(engine),
                [] { return DWORD{ERROR_SUCCESS}; });
  }
  // Copies the committed state. A second begin without a commit discards the open changes and
  // starts again from committed_.
  DWORD transactionBegin0(HANDLE engine, UINT32 flags) override {
    return call("FwpmTransactionBegin0",
                "FwpmTransactionBegin0 flags=" + std::to_string(flags) + engineCheck(engine), [&] {
                  working_ = committed_;
                  return DWORD{ERROR_SUCCESS};
                });
  }
  // std::exchange empties working_, so changes after the commit fall back to the scratch state
  // until the next begin.
  DWORD transactionCommit0(HANDLE engine) override {
    return call("FwpmTransactionCommit0", "FwpmTransactionCommit0" + engineCheck(engine), [&] {
      if (!working_) {
        return DWORD{0x80320013};  // FWP_E_NO_TXN_IN_PROGRESS
      }
      committed_ = *std::exchange(working_, std::nullopt);
      return DWORD{ERROR_SUCCESS};
    });
  }
  // Succeeds even with no transaction open; committed_ is untouched either way.
  DWORD transactionAbort0(HANDLE engine) override {
    return call("FwpmTransactionAbort0", "FwpmTransactionAbort0" + engineCheck(engine), [&] {
      working_.reset();
      return DWORD{ERROR_SUCCESS};
    });
  }
  // A protection key is logged by its index, any other key in full. Deletion succeeds only for a
  // protection key present in the current state; otherwise kWfpFilterNotFound is returned.
  DWORD filterDeleteByKey0(HANDLE engine, const GUID* key) override {
    const std::optional<unsigned> n = keyIndex(*key);
    std::string line = "FwpmFilterDeleteByKey0 " +
                       (n ? "n=" + std::to_string(*n) : "key=" + text(*key)) + engineCheck(engine);
    return call("FwpmFilterDeleteByKey0", std::move(line), [&] {
      return n && state().filters.erase(*n) == 1 ? DWORD{ERROR_SUCCESS} : kWfpFilterNotFound;
    });
  }
  // A security descriptor or id pointer is flagged, because the log expects both to be null.
  DWORD filterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                   UINT64* id) override {
    std::string line = "FwpmFilterAdd0 " + readBack(*filter) + engineCheck(engine);
    if (sd != nullptr) {
      line += " !sd";
    }
    if (id != nullptr) {
      line += " !id";
    }
    const std::optional<unsigned> n = keyIndex(filter->filterKey);
    return call("FwpmFilterAdd0", std::move(line), [&] {
      if (!state().sublayer) {
        return kWfpSublayerNotFound;
      }
      // Adding needs the sublayer in the current state. A key outside the protection range is
      // accepted but not recorded, and a duplicate index gives kWfpAlreadyExists.
      return !n || state().filters.insert(*n).second ? DWORD{ERROR_SUCCESS} : kWfpAlreadyExists;
    });
  }
  DWORD subLayerDeleteByKey0(HANDLE engine, const GUID* key) override {
    return call("FwpmSubLayerDeleteByKey0",
                "FwpmSubLayerDeleteByKey0 " + text(*key) + engineCheck(engine), [&] {
                  // Fails unless the key is the protection sublayer and that sublayer exists in
                  // the current state.
                  if (!isSublayer(*key) || !state().sublayer) {
                    return kWfpSublayerNotFound;
                  }
                  state().sublayer = false;
                  return DWORD{ERROR_SUCCESS};
                });
  }
  DWORD subLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer,
                     PSECURITY_DESCRIPTOR sd) override {
    char weight[16];
    // The sublayer weight is 16 bits, so "0x" and at most four hex digits fit the buffer.
    std::snprintf(weight, sizeof weight, "0x%x", static_cast<unsigned>(sublayer->weight));
    std::string line = "FwpmSubLayerAdd0 " + text(sublayer->subLayerKey) + " name=\"" +
                       narrow(sublayer->displayData.name) +
                       "\" flags=" + std::to_string(sublayer->flags) + " weight=" + weight +
                       " provider=" + nullOr(sublayer->providerKey) + " sd=" + nullOr(sd) +
                       engineCheck(engine);
    // A description or provider data on the sublayer is flagged the same way as the filters' extra
    // fields.
    if (sublayer->displayData.description != nullptr) {
      line += " !description";
    }
    if (sublayer->providerData.size != 0 || sublayer->providerData.data != nullptr) {
      line += " !provider-data";
    }
    return call("FwpmSubLayerAdd0", std::move(line), [&] {
      if (state().sublayer) {
        return kWfpAlreadyExists;
      }
      state().sublayer = true;
      return DWORD{ERROR_SUCCESS};
    });
  }
  DWORD getAppIdFromFileName0(const wchar_t* file_name, FWP_BYTE_BLOB** app_id) override {
    return call("FwpmGetAppIdFromFileName0", "FwpmGetAppIdFromFileName0 " + narrow(file_name), [&] {
      // Every call fills the same record over blob_. A second call before freeing returns the same
      // pointer and raises the outstanding count to 2.
      blob_ = kAppId;
      blob_record_ = {.size = static_cast<UINT32>(blob_.size()), .data = blob_.data()};
      *app_id = &blob_record_;
      ++outstanding_;
      return DWORD{ERROR_SUCCESS};
    });
  }
  // Not routed through call(): it cannot be scripted to fail and does not count. Only the
  // handed-out record with a count above zero is accepted and nulled; anything else is logged as
  // unknown.
  void freeMemory0(void** memory) override {
    if (memory != nullptr && *memory == &blob_record_ && outstanding_ > 0) {
      --outstanding_;
      *memory = nullptr;
      calls_.push_back("FwpmFreeMemory0 app-id");
    } else {
      calls_.push_back("FwpmFreeMemory0 !unknown");
    }
  }

 private:
  struct State {
    bool sublayer = false;
    std::set<unsigned> filters;
  };

  // A fixed handle value, used only for identity checks in engineCheck.
  static inline const HANDLE kEngine = reinterpret_cast<HANDLE>(0x5eed);

  template <class Effect>
  DWORD call(const std::string& function, std::string line, Effect effect) {
    // The count rises before the failure check, so a failed call still counts toward later `nth`
    // values.
    const int count = ++counts_[function];
    DWORD status = ERROR_SUCCESS;
    if (const auto failure = failures_.find(function);
        failure != failures_.end() && failure->second.first == count) {
      status = failure->second.second;
    } else {
      status = effect();
    }
    if (status != ERROR_SUCCESS) {
      char hex[24];
      // %#x writes the status as "0x…", as in the sample log.
      std::snprintf(hex, sizeof hex, " -> %#x", static_cast<unsigned>(status));
      line += hex;
    }
    calls_.push_back(std::move(line));
    return status;
  }

  // Changes made outside a transaction would be the engine's own; the
  // service never makes any, so they land nowhere.
  State& state() { return working_ ? *working_ : scratch_; }

  static std::string engineCheck(HANDLE engine) { return engine == kEngine ? "" : " !engine"; }
  template <class T>
  static std::string nullOr(const T* pointer) {
    return pointer == nullptr ? "null" : "set";
  }
  // Characters outside ASCII become '?', and a null string gives an empty one.
  static std::string narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
      out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    }
    return out;
  }
  // Copies the Windows GUID into Guid, so it can be compared with the protection constants and
  // printed by guidText.
  static Guid fromWindows(const GUID& guid) {
    Guid out{.data1 = guid.Data1, .data2 = guid.Data2, .data3 = guid.Data3, .data4 = {}};
    std::copy(std::begin(guid.Data4), std::end(guid.Data4), out.data4.begin());
    return out;
  }
  static std::string text(const GUID& guid) { return guidText(fromWindows(guid)); }
  static bool isSublayer(const GUID& guid) { return fromWindows(guid) == kProtectionSublayer; }
  // A filter key is the sublayer GUID with data1 raised by its index. If data1 is the sublayer's
  // plus 3 and the rest match, n is 3. A smaller data1 wraps to a huge unsigned n and fails the
  // range check, and n 0, the sublayer itself, is rejected.
  static std::optional<unsigned> keyIndex(const GUID& guid) {
    Guid key = fromWindows(guid);
    const unsigned n = key.data1 - kProtectionSublayer.data1;
    key.data1 = kProtectionSublayer.data1;
    if (key != kProtectionSublayer || n < 1 || n > kProtectionKeyCount) {
      return std::nullopt;
    }
    return n;
  }

  // The filter record the structure stands for, in describeFilter()'s form,
  // and what else in it is off.
  static std::string readBack(const FWPM_FILTER0& filter) {
    ProtectionFilter record;
    std::string off;
    const std::optional<unsigned> n = keyIndex(filter.filterKey);
    // A key outside the range is shown as index 0, with " !key" appended.
    record.key_index = n.value_or(0);
    if (!n) {
      off += " !key";
    }
    if (narrow(filter.displayData.name) != kProtectionDisplayName ||
        filter.displayData.description != nullptr) {
      off += " !display";
    }
    // Flags must equal exactly one of the two known values; any combination or extra bit is
    // flagged.
    if (filter.flags == kWfpFilterFlagPersistent) {
      record.lifetime = FilterLifetime::Persistent;
    } else if (filter.flags == kWfpFilterFlagBootTime) {
      record.lifetime = FilterLifetime::BootTime;
    } else {
      off += " !flags";
    }
    if (filter.providerKey != nullptr || filter.providerData.size != 0 ||
        filter.providerData.data != nullptr || filter.reserved != nullptr) {
      off += " !provider";
    }
    bool layer_known = false;
    // An unknown layer leaves record.layer at its default and adds " !layer".
    for (const ProtectionLayer layer : kProtectionLayers) {
      if (fromWindows(filter.layerKey) == protectionLayerKey(layer)) {
        record.layer = layer;
        layer_known = true;
      }
    }
    if (!layer_known) {
      off += " !layer";
    }
    if (!isSublayer(filter.subLayerKey)) {
      off += " !sublayer";
    }
    if (filter.weight.type != FWP_UINT8) {
      off += " !weight-type";
    }
    // The weight is read from uint8 even when the type is wrong, so the text still shows a value
    // next to " !weight-type".
    record.weight = filter.weight.uint8;
    // Block leaves record.action at its default; any other action type is flagged.
    if (filter.action.type == FWP_ACTION_PERMIT) {
      record.action = ProtectionAction::Permit;
    } else if (filter.action.type != FWP_ACTION_BLOCK) {
      off += " !action";
    }
    // A count without an array, or an array with count 0, is flagged.
    if ((filter.numFilterConditions == 0) != (filter.filterCondition == nullptr)) {
      off += " !condition-count";
    }
    // A condition that cannot be read is left out of the record and named by its 1-based position.
    for (UINT32 i = 0; filter.filterCondition != nullptr && i < filter.numFilterConditions; ++i) {
      const std::optional<ProtectionCondition> condition = readBack(filter.filterCondition[i]);
      if (condition) {
        record.conditions.push_back(*condition);
      } else {
        off += " !condition" + std::to_string(i + 1);
      }
    }
    return describeFilter(record) + off;
  }

  // Gives nothing for an unknown field, for a match type other than equal or flags-all-set, or for
  // an unknown value type.
  static std::optional<ProtectionCondition> readBack(const FWPM_FILTER_CONDITION0& in) {
    ProtectionCondition out;
    bool field_known = false;
    for (const ProtectionField field :
         {ProtectionField::Interface, ProtectionField::Remote, ProtectionField::Port,
          ProtectionField::LocalPort, ProtectionField::Protocol, ProtectionField::Flags,
          ProtectionField::App}) {
      if (fromWindows(in.fieldKey) == protectionFieldKey(field)) {
        out.field = field;
        field_known = true;
      }
    }
    if (!field_known) {
      return std::nullopt;
    }
    if (in.matchType == FWP_MATCH_FLAGS_ALL_SET) {
      out.match = ProtectionMatch::FlagsAllSet;
    } else if (in.matchType != FWP_MATCH_EQUAL) {
      return std::nullopt;
    }
    const FWP_CONDITION_VALUE0& value = in.conditionValue;
    switch (value.type) {
      case FWP_UINT8:
        out.value = ProtocolValue{.protocol = value.uint8};
        break;
      case FWP_UINT16:
        out.value = PortValue{.port = value.uint16};
        break;
      // A 32-bit value is either flags or an IPv4 address; only the field tells them apart.
      case FWP_UINT32:
        if (out.field == ProtectionField::Flags) {
          out.value = FlagsValue{.flags = value.uint32};
        } else {
          out.value = IPv4Value{.address = value.uint32};
        }
        break;
      case FWP_UINT64:
        // A 64-bit condition value is held by pointer and read here as an interface LUID.
        out.value = LuidValue{.luid = *value.uint64};
        break;
      case FWP_BYTE_ARRAY16_TYPE: {
        IPv6Value v6;
        std::copy(std::begin(value.byteArray16->byteArray16),
                  std::end(value.byteArray16->byteArray16), v6.address.begin());
        out.value = v6;
        break;
      }
      // Copies the IPv6 address together with its prefix length.
      case FWP_V6_ADDR_MASK: {
        IPv6PrefixValue prefix{.address = {}, .length = value.v6AddrMask->prefixLength};
        std::copy(std::begin(value.v6AddrMask->addr), std::end(value.v6AddrMask->addr),
                  prefix.address.begin());
        out.value = prefix;
        break;
      }
      case FWP_BYTE_BLOB_TYPE:
        // Copies the blob's bytes, so the record does not point into the caller's memory.
        out.value =
            AppIdValue{.blob = {value.byteBlob->data, value.byteBlob->data + value.byteBlob->size}};
        break;
      default:
        return std::nullopt;
    }
    return out;
  }

  // Maps each function name to the call number to fail and the status to return.
  std::map<std::string, std::pair<int, DWORD>> failures_;
  std::map<std::string, int> counts_;
  std::vector<std::string> calls_;
  State committed_;
  // Set only between a begin and its commit or abort.
  std::optional<State> working_;
  // Receives changes made with no transaction open; sublayerExists() and filters() never read it.
  State scratch_;
  // Owns the bytes that blob_record_ points to while the app id is handed out.
  std::vector<std::uint8_t> blob_;
  FWP_BYTE_BLOB blob_record_{};
  int outstanding_ = 0;
};

}  // namespace veraro::testing
