#pragma once

// The WFP management functions of fwpuclnt.dll that the protection filters
// use, one method each, with the system's own types, so that tests can
// record the calls and read the structures passed (Wine has no filtering
// engine). systemWfp() calls the DLL; nothing else is added on the way.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
//
#include <fwpmu.h>

namespace veraro {

class WfpApi {
 public:
  WfpApi() = default;
  WfpApi(const WfpApi&) = delete;
  WfpApi& operator=(const WfpApi&) = delete;
  virtual ~WfpApi() = default;

  virtual DWORD engineOpen0(const wchar_t* server_name, UINT32 authn_service,
                            SEC_WINNT_AUTH_IDENTITY_W* auth_identity, const FWPM_SESSION0* session,
                            HANDLE* engine) = 0;
  virtual DWORD engineClose0(HANDLE engine) = 0;
  virtual DWORD transactionBegin0(HANDLE engine, UINT32 flags) = 0;
  virtual DWORD transactionCommit0(HANDLE engine) = 0;
  virtual DWORD transactionAbort0(HANDLE engine) = 0;
  virtual DWORD filterDeleteByKey0(HANDLE engine, const GUID* key) = 0;
  virtual DWORD filterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd,
                           UINT64* id) = 0;
  virtual DWORD subLayerDeleteByKey0(HANDLE engine, const GUID* key) = 0;
  virtual DWORD subLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* sublayer,
                             PSECURITY_DESCRIPTOR sd) = 0;
  virtual DWORD getAppIdFromFileName0(const wchar_t* file_name, FWP_BYTE_BLOB** app_id) = 0;
  virtual void freeMemory0(void** memory) = 0;
};

// fwpuclnt.dll.
WfpApi& systemWfp();

}  // namespace veraro
