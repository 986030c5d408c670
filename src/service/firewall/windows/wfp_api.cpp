/*
 * Binds the WfpApi interface to the Windows Filtering Platform: each SystemWfp method passes its
 * arguments unchanged to the Fwpm function of the same name and returns that function's result.
 * systemWfp hands every caller the same instance, so code written against WfpApi reaches the real
 * engine through it.
 */
#include "service/firewall/windows/wfp_api.hpp"

namespace veraro {
namespace {

class SystemWfp final : public WfpApi {
 public:
  DWORD engineOpen0(const wchar_t* server_name, UINT32 authn_service,
                    SEC_WINNT_AUTH_IDENTITY_W* auth_identity, const FWPM_SESSION0* session,
                    HANDLE* engine) override {
    return ::FwpmEngineOpen0(server_name, authn_service, auth_identity, session, engine);
  }
  DWORD engineClose0(HANDLE engine) override { return ::FwpmEngineClose0(engine); }
  DWORD transactionBegin0(HANDLE engine, UINT32 flags) override {
    return ::FwpmTransactionBegin0(engine, flags);
  }
  DWORD transactionCommit0(HANDLE engine) override { return ::FwpmTransactionCommit0(engine); }
  DWORD transactionAbort0(HANDLE engine) override { return ::FwpmTransactionAbort0(engine); }
  DWORD filterDeleteByKey0(HANDLE engine, const GUID* key) override {
    return ::FwpmFilterDeleteByKey0(engine, key);
  }
  DWORD filterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                   UINT64* id) override {
    return ::FwpmFilterAdd0(engine, filter, sd, id);
  }
  DWORD subLayerDeleteByKey0(HANDLE engine, const GUID* key) override {
    return ::FwpmSubLayerDeleteByKey0(engine, key);
  }
  DWORD subLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer,
                     PSECURITY_DESCRIPTOR sd) override {
    return ::FwpmSubLayerAdd0(engine, sublayer, sd);
  }
  DWORD getAppIdFromFileName0(const wchar_t* file_name, FWP_BYTE_BLOB** app_id) override {
    return ::FwpmGetAppIdFromFileName0(file_name, app_id);
  }
  // Releases memory the platform allocated, such as the blob that getAppIdFromFileName0 returns.
  void freeMemory0(void** memory) override { ::FwpmFreeMemory0(memory); }
};

}  // namespace

WfpApi& systemWfp() {
  // A function-local static: it is built on the first call, with thread-safe initialisation, and
  // shared by every later call.
  static SystemWfp wfp;
  return wfp;
}

}  // namespace veraro
